#pragma once
#include <chrono>

namespace vorrel::platform {

// Every wait of the agent goes through the Clock, so tests never sit through a real deadline.
class Clock {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    virtual ~Clock() = default;
    virtual TimePoint now() = 0;
    virtual void sleep(std::chrono::milliseconds duration) = 0;
};

}  // namespace vorrel::platform
