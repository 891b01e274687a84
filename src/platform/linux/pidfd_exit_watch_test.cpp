#include "platform/linux/pidfd_exit_watch.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/posix/posix_system.hpp"

namespace vorrel::platform::linuxos {
namespace {

using namespace std::chrono_literals;

bool readableNow(int descriptor) {
    pollfd watched{descriptor, POLLIN, 0};
    return ::poll(&watched, 1, 0) == 1;
}

// A child that stays until it is killed; reaped by the test.
pid_t startChild() {
    const pid_t child = ::fork();
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    return child;
}

TEST(PidfdExitWatch, TurnsReadableWhenAWatchedProcessExitsAndStaysSo) {
    const pid_t first = startChild();
    const pid_t second = startChild();
    ASSERT_GT(first, 0);
    ASSERT_GT(second, 0);
    const auto watch = watchProcessExit({{first}, {second}});
    ASSERT_NE(watch, nullptr);
    EXPECT_FALSE(readableNow(watch->descriptor()));

    ::kill(second, SIGKILL);
    // Told through the clock's wait, which ends on the exit rather than at its bound.
    posix::SteadyClock clock;
    EXPECT_TRUE(clock.sleepUntilReadable(watch->descriptor(), 60s));
    EXPECT_TRUE(readableNow(watch->descriptor()));

    ::kill(first, SIGKILL);
    ::waitpid(first, nullptr, 0);
    ::waitpid(second, nullptr, 0);
}

TEST(PidfdExitWatch, AProcessGoneAlreadyMakesItReadableAtOnce) {
    const pid_t running = startChild();
    const pid_t gone = startChild();
    ::kill(gone, SIGKILL);
    ::waitpid(gone, nullptr, 0);
    const auto watch = watchProcessExit({{running}, {gone}});
    ASSERT_NE(watch, nullptr);
    EXPECT_TRUE(readableNow(watch->descriptor()));
    ::kill(running, SIGKILL);
    ::waitpid(running, nullptr, 0);
}

TEST(SteadyClockWait, EndsOnReadableDataAndSaysWhenNothingCame) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    posix::SteadyClock clock;
    EXPECT_FALSE(clock.sleepUntilReadable(ends[0], 0ms));
    ASSERT_EQ(::write(ends[1], "x", 1), 1);
    EXPECT_TRUE(clock.sleepUntilReadable(ends[0], 60s));
    ::close(ends[0]);
    ::close(ends[1]);
}

}  // namespace
}  // namespace vorrel::platform::linuxos
