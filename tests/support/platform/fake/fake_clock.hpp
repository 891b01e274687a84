#pragma once
#include <poll.h>

#include <atomic>
#include <thread>

#include "platform/clock.hpp"

namespace vorrel::platform::fake {

// Time that advances only when someone sleeps. Each sleep also yields a few real
// milliseconds, so that a real process being waited for gets a chance to run.
// Another thread may move the time on (advance) while the agent's thread waits on a request: the
// test panel does, for an answer that takes its time on this clock.
class FakeClock : public Clock {
public:
    explicit FakeClock(std::chrono::milliseconds realYield = std::chrono::milliseconds(2)) : realYield_(realYield) {}
    FakeClock(const FakeClock& other) { *this = other; }
    FakeClock& operator=(const FakeClock& other) {
        ticks_ = other.ticks_.load();
        slept_ = other.slept_;
        realYield_ = other.realYield_;
        tellWithin = other.tellWithin;
        readableWaits = other.readableWaits;
        return *this;
    }
    TimePoint now() override { return TimePoint(TimePoint::duration(ticks_.load())); }
    void sleep(std::chrono::milliseconds duration) override {
        advance(duration);
        slept_ += duration;
        if (realYield_.count() > 0) std::this_thread::sleep_for(realYield_);
    }
    // With `tellWithin` set, a descriptor that turns readable within that much real time ends
    // the wait at once, and no fake time passes; otherwise the whole duration passes.
    bool sleepUntilReadable(int descriptor, std::chrono::milliseconds duration) override {
        ++readableWaits;
        if (tellWithin.count() > 0) {
            pollfd watched{descriptor, POLLIN, 0};
            if (::poll(&watched, 1, static_cast<int>(tellWithin.count())) > 0) return true;
        }
        sleep(duration);
        return false;
    }
    void advance(std::chrono::milliseconds duration) {
        ticks_ += std::chrono::duration_cast<TimePoint::duration>(duration).count();
    }
    std::chrono::milliseconds slept() const { return slept_; }

    std::chrono::milliseconds tellWithin{0};
    int readableWaits = 0;

private:
    std::atomic<TimePoint::rep> ticks_{0};
    std::chrono::milliseconds slept_{0};
    std::chrono::milliseconds realYield_;
};

}  // namespace vorrel::platform::fake
