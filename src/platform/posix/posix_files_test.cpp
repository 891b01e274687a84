#include "platform/posix/posix_files.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <utility>
#include <vector>

#include "testing/temp_dir.hpp"

namespace vorrel::platform::posix {
namespace {

using testing::modeOf;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

class PosixFilesTest : public ::testing::Test {
protected:
    TempDir dir;
    PosixFiles files;
};

TEST_F(PosixFilesTest, AtomicWriteGivesTheModeAskedFor) {
    for (unsigned mode : {0600u, 0700u, 0644u}) {
        const Path path = dir.path() / ("file-" + std::to_string(mode));
        files.writeAtomically(path, "bytes", mode);
        EXPECT_EQ(readFile(path), "bytes");
        EXPECT_EQ(modeOf(path), mode);
    }
    EXPECT_THROW(files.writeAtomically(dir.path() / "missing" / "file", "x", 0600), FileError);
}

TEST_F(PosixFilesTest, MoveNeverReplacesAnExistingTarget) {
    writeFile(dir.path() / "a" / "Preferences", "a");
    writeFile(dir.path() / "b" / "Preferences", "b");
    EXPECT_THROW(files.move(dir.path() / "a", dir.path() / "b"), FileError);
    EXPECT_EQ(readFile(dir.path() / "b" / "Preferences"), "b");
    files.move(dir.path() / "a", dir.path() / "c");
    EXPECT_EQ(readFile(dir.path() / "c" / "Preferences"), "a");
    EXPECT_FALSE(files.exists(dir.path() / "a"));
}

TEST_F(PosixFilesTest, CreatedDirectoriesGetExactlyTheModeWhateverTheUmask) {
    const mode_t old = ::umask(077);
    files.createDirectories(dir.path() / "x" / "y", 0755);
    ::umask(old);
    EXPECT_EQ(modeOf(dir.path() / "x"), 0755u);
    EXPECT_EQ(modeOf(dir.path() / "x" / "y"), 0755u);
    files.createDirectories(dir.path() / "x" / "y", 0700);  // existing: untouched
    EXPECT_EQ(modeOf(dir.path() / "x" / "y"), 0755u);
    writeFile(dir.path() / "plain", "");
    EXPECT_THROW(files.createDirectories(dir.path() / "plain", 0700), FileError);
}

TEST_F(PosixFilesTest, ResolvingKeepsTheMissingPartAndResolvesLinks) {
    std::filesystem::create_directories(dir.path() / "real");
    std::filesystem::create_directory_symlink(dir.path() / "real", dir.path() / "link");
    EXPECT_EQ(files.resolveSymlinks(dir.path() / "link" / "missing" / "file"), dir.path() / "real" / "missing" / "file");
    EXPECT_EQ(files.resolveSymlinks(dir.path() / "real" / "." / "x" / ".." / "y"), dir.path() / "real" / "y");
    EXPECT_EQ(files.resolveSymlinks(dir.path() / "real"), dir.path() / "real");
    EXPECT_TRUE(files.exists(dir.path() / "link"));
    std::filesystem::create_symlink(dir.path() / "nowhere", dir.path() / "dangling");
    EXPECT_TRUE(files.exists(dir.path() / "dangling"));
}

TEST_F(PosixFilesTest, ResolvingFollowsLinksToFilesAndKeepsADanglingOne) {
    std::filesystem::create_directories(dir.path() / "real" / "inner");
    testing::writeFile(dir.path() / "real" / "inner" / "file", "x");
    std::filesystem::create_symlink("real/inner/file", dir.path() / "relative");
    std::filesystem::create_directory_symlink(dir.path() / "real" / "inner", dir.path() / "real" / "again");
    EXPECT_EQ(files.resolveSymlinks(dir.path() / "relative"), dir.path() / "real" / "inner" / "file");
    EXPECT_EQ(files.resolveSymlinks(dir.path() / "real" / "again" / ".." / "again" / "file"),
              dir.path() / "real" / "inner" / "file");
    std::filesystem::create_symlink(dir.path() / "nowhere", dir.path() / "dangling");
    EXPECT_EQ(files.resolveSymlinks(dir.path() / "dangling"), dir.path() / "dangling");
}

TEST_F(PosixFilesTest, ReadsEveryByteWhateverTheSize) {
    for (const std::size_t size : {0ul, 1ul, 4095ul, 4096ul, 4097ul, 65536ul, 200000ul}) {
        std::string bytes(size, '\0');
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + size);
        testing::writeFile(dir.path() / "file", bytes);
        EXPECT_EQ(files.read(dir.path() / "file"), bytes) << size;
    }
    EXPECT_THROW(files.read(dir.path() / "missing"), FileError);
}

TEST_F(PosixFilesTest, AFileReplacedWholeHasAnotherStamp) {
    const Path path = dir.path() / "item.json";
    EXPECT_EQ(files.stamp(path), std::nullopt);
    files.writeAtomically(path, "same bytes", 0600);
    const auto first = files.stamp(path);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->size, 10u);
    EXPECT_EQ(files.stamp(path), first);
    // The new file exists beside the old one before it takes its name: never the same inode.
    files.writeAtomically(path, "same bytes", 0600);
    EXPECT_NE(files.stamp(path), first);
    std::filesystem::create_symlink(dir.path() / "nowhere", dir.path() / "dangling");
    EXPECT_TRUE(files.stamp(dir.path() / "dangling").has_value());
}

TEST_F(PosixFilesTest, AFolderHasAnotherStampAfterEveryChangeOfItsEntries) {
    const Path folder = dir.path() / "store";
    files.createDirectories(folder, 0700);
    const std::vector<std::pair<const char*, std::function<void()>>> changes = {
        {"a file written", [&] { files.writeAtomically(folder / "item", "one", 0600); }},
        {"a file replaced whole", [&] { files.writeAtomically(folder / "item", "one", 0600); }},
        {"a file removed", [&] { files.remove(folder / "item"); }},
    };
    for (const auto& [change, apply] : changes) {
        // Times set far back first: the change shows however soon it follows.
        std::filesystem::last_write_time(folder, std::filesystem::file_time_type::clock::now() - std::chrono::hours(24));
        const auto before = files.stamp(folder);
        ASSERT_TRUE(before.has_value());
        apply();
        EXPECT_NE(files.stamp(folder), before) << change;
    }
}

TEST_F(PosixFilesTest, LockIsExclusiveAndNeverFollowsALink) {
    std::unique_ptr<HeldLock> first, second;
    EXPECT_EQ(files.lock(dir.path() / "assistant.lock", false, first), LockOutcome::locked);
    EXPECT_EQ(modeOf(dir.path() / "assistant.lock"), 0600u);
    EXPECT_EQ(files.lock(dir.path() / "assistant.lock", false, second), LockOutcome::refused);
    first.reset();
    EXPECT_EQ(files.lock(dir.path() / "assistant.lock", false, second), LockOutcome::locked);
    std::filesystem::create_symlink(dir.path() / "target", dir.path() / "linked.lock");
    EXPECT_EQ(files.lock(dir.path() / "linked.lock", false, first), LockOutcome::cannotOpen);
    EXPECT_FALSE(files.exists(dir.path() / "target"));
}

}  // namespace
}  // namespace vorrel::platform::posix
