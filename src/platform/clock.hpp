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
    // Sleeps for `duration`, or less when `descriptor` turns readable first; true when it is
    // readable. A clock that cannot watch a descriptor sleeps the whole duration and says false.
    virtual bool sleepUntilReadable(int descriptor, std::chrono::milliseconds duration) {
        (void)descriptor;
        sleep(duration);
        return false;
    }
};

}  // namespace vorrel::platform
