#pragma once
#include <thread>

#include "platform/clock.hpp"

namespace vorrel::platform::fake {

// Time that advances only when someone sleeps. Each sleep also yields a few real
// milliseconds, so that a real process being waited for gets a chance to run.
class FakeClock : public Clock {
public:
    explicit FakeClock(std::chrono::milliseconds realYield = std::chrono::milliseconds(2)) : realYield_(realYield) {}
    TimePoint now() override { return now_; }
    void sleep(std::chrono::milliseconds duration) override {
        now_ += duration;
        slept_ += duration;
        if (realYield_.count() > 0) std::this_thread::sleep_for(realYield_);
    }
    void advance(std::chrono::milliseconds duration) { now_ += duration; }
    std::chrono::milliseconds slept() const { return slept_; }

private:
    TimePoint now_{};
    std::chrono::milliseconds slept_{0};
    std::chrono::milliseconds realYield_;
};

}  // namespace vorrel::platform::fake
