#include "platform/linux/linux_process_table.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

namespace vorrel::platform::linuxos {
namespace {

TEST(ProcFsProcessTableTest, BuildsTheRawAreaOfARealProcess) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::setpgid(0, 0);
        ::execl("/bin/sh", "/bin/sh", "-c", "sleep 30; :", "--user-data-dir=/tmp/profile one",
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ProcFsProcessTable table;
    std::optional<std::string> area;
    const std::string executable = std::filesystem::canonical("/bin/sh").string();
    // Until exec has happened: the executable link and the command line change at slightly
    // different moments, so both must show the new program.
    for (int i = 0; i < 1000; ++i) {
        area = table.argumentArea(pid);
        if (area && area->find("profile one") != std::string::npos && area->find(executable) == 4) break;
        ::usleep(5000);
    }
    ::kill(-pid, SIGKILL);  // the shell and its sleep
    ::waitpid(pid, nullptr, 0);
    ASSERT_TRUE(area);
    std::uint32_t count = 0;
    std::memcpy(&count, area->data(), 4);
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(area->substr(4, executable.size() + 1), executable + std::string(1, '\0'));
    EXPECT_NE(area->find(std::string("--user-data-dir=/tmp/profile one\0", 33)), std::string::npos);
    EXPECT_FALSE(table.argumentArea(0));
    EXPECT_FALSE(table.argumentArea(-5));
}

}  // namespace
}  // namespace vorrel::platform::linuxos
