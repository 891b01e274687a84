#pragma once
// The contract of every ProcessTable: the raw argument area of a real process, read through the
// shared parser, gives back the arguments it was started with. A harness gives `table`.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "chrome/process_detection.hpp"
#include "platform/process_table.hpp"

namespace vorrel::platform::contracts {

template <class Harness>
class ProcessTableContract : public ::testing::Test {
protected:
    Harness harness;
};

TYPED_TEST_SUITE_P(ProcessTableContract);

TYPED_TEST_P(ProcessTableContract, AProcessIsReadWithTheArgumentsItWasStartedWith) {
    const std::vector<std::string> arguments = {"/bin/sh", "-c", "sleep 30; :", "--user-data-dir=/tmp/profile one",
                                                "naïve ünïcode"};
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::setpgid(0, 0);
        std::vector<char*> argv;
        for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    // Until exec has happened the child is still this test program: a bounded number of looks.
    std::optional<std::vector<std::string>> listed;
    for (int look = 0; look < 1000; ++look) {
        if (const auto area = this->harness.table.argumentArea(pid)) listed = chrome::parseArgumentArea(*area);
        if (listed && listed->size() == arguments.size() && listed->back() == arguments.back()) break;
        ::usleep(5000);
    }
    ::kill(-pid, SIGKILL);  // the shell and its sleep
    ::waitpid(pid, nullptr, 0);
    ASSERT_TRUE(listed);
    // The program's own path is the system's (a shell may be a link to another); the rest is
    // exactly what was passed.
    ASSERT_EQ(listed->size(), arguments.size());
    EXPECT_EQ(std::vector<std::string>(listed->begin() + 1, listed->end()),
              std::vector<std::string>(arguments.begin() + 1, arguments.end()));
}

TYPED_TEST_P(ProcessTableContract, NoAreaForAProcessThatIsNotThere) {
    EXPECT_FALSE(this->harness.table.argumentArea(0));
    EXPECT_FALSE(this->harness.table.argumentArea(-5));
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);  // reaped: the process table no longer holds it
    EXPECT_FALSE(this->harness.table.argumentArea(pid));
}

REGISTER_TYPED_TEST_SUITE_P(ProcessTableContract, AProcessIsReadWithTheArgumentsItWasStartedWith,
                            NoAreaForAProcessThatIsNotThere);

}  // namespace vorrel::platform::contracts
