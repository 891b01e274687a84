#include <gtest/gtest.h>

#include "platform/posix/posix_files.hpp"

namespace vorrel::platform::posix {
namespace {

TEST(LinuxFilesTest, AFileOfProcfsIsReadWholeThoughItSaysItIsEmpty) {
    // Files under /proc say they are empty and still hold text; a process's map is long.
    PosixFiles files;
    const std::string maps = files.read("/proc/self/maps");
    EXPECT_GT(maps.size(), 4096u);
    EXPECT_EQ(maps.back(), '\n');
}

}  // namespace
}  // namespace vorrel::platform::posix
