#include "platform/posix/posix_system.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

namespace vorrel::platform::posix {
namespace {

TEST(SpawnedProcessTest, ReturnsTheExitStatusAndFailsToStartAMissingProgram) {
    SpawnedProcess children;
    EXPECT_EQ(children.run("/bin/sh", {"-c", "exit 0"}), 0);
    EXPECT_EQ(children.run("/bin/sh", {"-c", "exit 7"}), 7);
    EXPECT_THROW(children.run("/nonexistent/program", {}), LaunchError);
}

}  // namespace
}  // namespace vorrel::platform::posix
