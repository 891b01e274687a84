#include "platform/posix/posix_files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

// A process killed inside an atomic write leaves its temporary file behind; the next write of
// the same file removes it, and nothing else: not another file's, not a look-alike name, not a
// link or a folder.
TEST_F(PosixFilesTest, AWriteRemovesTheTemporaryFilesLeftByEarlierWritesOfTheSameFile) {
    const Path folder = dir.path();
    writeFile(folder / ".config.json.tmp-Ab3xY9", "token left behind");
    writeFile(folder / ".config.json.tmp-short", "x");
    writeFile(folder / ".config.json.tmp-Ab3xY9z", "x");
    writeFile(folder / ".other.json.tmp-Ab3xY9", "x");
    writeFile(folder / "config.json.tmp-Ab3xY9", "x");
    std::filesystem::create_directory(folder / ".config.json.tmp-Folder");
    writeFile(folder / "target", "kept");
    std::filesystem::create_symlink(folder / "target", folder / ".config.json.tmp-Linked");

    files.writeAtomically(folder / "config.json", "{}", 0600);

    EXPECT_FALSE(std::filesystem::exists(folder / ".config.json.tmp-Ab3xY9"));
    for (const char* kept : {".config.json.tmp-short", ".config.json.tmp-Ab3xY9z", ".other.json.tmp-Ab3xY9",
                             "config.json.tmp-Ab3xY9", ".config.json.tmp-Folder", "target"})
        EXPECT_TRUE(std::filesystem::exists(folder / kept)) << kept;
    EXPECT_TRUE(std::filesystem::is_symlink(folder / ".config.json.tmp-Linked"));
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
    EXPECT_EQ(names.size(), 8u) << "the write's own temporary file is gone too";
    EXPECT_EQ(readFile(folder / "config.json"), "{}");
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

TEST_F(PosixFilesTest, ResolvingFollowsLinksToFilesAndDanglingOnes) {
    std::filesystem::create_directories(dir.path() / "real" / "inner");
    testing::writeFile(dir.path() / "real" / "inner" / "file", "x");
    std::filesystem::create_symlink("real/inner/file", dir.path() / "relative");
    std::filesystem::create_directory_symlink(dir.path() / "real" / "inner", dir.path() / "real" / "again");
    EXPECT_EQ(files.resolveSymlinks(dir.path() / "relative"), dir.path() / "real" / "inner" / "file");
    EXPECT_EQ(files.resolveSymlinks(dir.path() / "real" / "again" / ".." / "again" / "file"),
              dir.path() / "real" / "inner" / "file");
    // A dangling link leads where it points, as a live one does; a loop of links stays as it is.
    std::filesystem::create_symlink(dir.path() / "nowhere", dir.path() / "dangling");
    EXPECT_EQ(files.resolveSymlinks(dir.path() / "dangling"), dir.path() / "nowhere");
    std::filesystem::create_symlink("real/inner/missing", dir.path() / "relative-dangling");
    EXPECT_EQ(files.resolveSymlinks(dir.path() / "relative-dangling" / "below"),
              dir.path() / "real" / "inner" / "missing" / "below");
    std::filesystem::create_symlink("loop-b", dir.path() / "loop-a");
    std::filesystem::create_symlink("loop-a", dir.path() / "loop-b");
    EXPECT_NE(files.resolveSymlinks(dir.path() / "loop-a"), Path());
}

// Whole-file reads take regular files only, never follow a link at the end, never wait on a
// FIFO and stop at their limit, whatever the file claims or holds.
TEST_F(PosixFilesTest, ReadsRefuseWhatIsNoPlainFileOrTooLarge) {
    writeFile(dir.path() / "plain", "bytes");
    std::filesystem::create_symlink(dir.path() / "plain", dir.path() / "link");
    std::filesystem::create_symlink("/dev/zero", dir.path() / "zero");
    ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
    {
        // 8 GiB that take no space.
        const int fd = ::open((dir.path() / "sparse").c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, 8ll * 1024 * 1024 * 1024), 0);
        ::close(fd);
    }
    writeFile(dir.path() / "at-limit", std::string(1000, 'x'));
    EXPECT_EQ(files.read(dir.path() / "at-limit", 1000).size(), 1000u);
    for (const char* name : {"link", "zero", "fifo", "sparse", "at-limit"}) {
        SCOPED_TRACE(name);
        EXPECT_THROW(files.read(dir.path() / name, 999), FileError);
    }
    EXPECT_THROW(files.read("/dev/zero"), FileError);
    EXPECT_THROW(files.read(dir.path() / "sparse", 64u * 1024u * 1024u), FileError);
    EXPECT_EQ(files.read(dir.path() / "plain"), "bytes");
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

// Every change opens the folders on its way without following a link: a folder planted (or
// swapped in) as a link anywhere on the way, or at the last step, is refused and nothing
// reaches where the link points. The path itself being a link is refused where the change would
// follow it (a mode, a lock), and a link at the end of a write is replaced, never followed.
TEST_F(PosixFilesTest, ChangesNeverGoThroughALinkOnTheWay) {
    namespace fs = std::filesystem;
    struct Change {
        const char* what;
        std::function<void(PosixFiles&, const Path& folder)> run;
    };
    const std::vector<Change> changes = {
        {"write", [](PosixFiles& f, const Path& folder) { f.writeAtomically(folder / "file", "bytes", 0600); }},
        {"mkdir", [](PosixFiles& f, const Path& folder) { f.createDirectories(folder / "a" / "b", 0700); }},
        {"mkdir of the folder", [](PosixFiles& f, const Path& folder) { f.createDirectories(folder, 0700); }},
        {"move out", [](PosixFiles& f, const Path& folder) { f.move(folder / "kept", folder.parent_path() / "taken"); }},
        {"move in", [](PosixFiles& f, const Path& folder) { f.move(folder.parent_path() / "plain", folder / "moved"); }},
        {"mode", [](PosixFiles& f, const Path& folder) { f.setMode(folder / "kept", 0666); }},
        {"remove", [](PosixFiles& f, const Path& folder) { f.remove(folder / "kept"); }},
        {"lock", [](PosixFiles& f, const Path& folder) {
             std::unique_ptr<HeldLock> held;
             if (f.lock(folder / "assistant.lock", false, held) != LockOutcome::locked) throw FileError("lock refused");
         }},
    };
    // Where the link stands: the folder of the change itself, or a folder above it.
    const std::vector<std::pair<const char*, Path>> places = {{"last folder", "home/Library/Support"},
                                                              {"folder on the way", "home/Library"}};
    for (const auto& [where, linked] : places) {
        for (const auto& change : changes) {
            SCOPED_TRACE(std::string(change.what) + " with the link at the " + where);
            TempDir root;
            const Path elsewhere = root.path() / "elsewhere";
            writeFile(elsewhere / "kept", "kept");
            fs::permissions(elsewhere / "kept", fs::perms(0600));
            writeFile(root.path() / "home" / "plain", "plain");
            fs::create_directories((root.path() / linked).parent_path());
            fs::create_directory_symlink(elsewhere, root.path() / linked);
            const Path folder = root.path() / "home/Library/Support";
            // The copy below the link mirrors the folder, so that every change has what it needs.
            if (linked == Path("home/Library")) {
                fs::create_directories(elsewhere / "Support");
                fs::copy_file(elsewhere / "kept", elsewhere / "Support" / "kept");
                fs::permissions(elsewhere / "Support" / "kept", fs::perms(0600));
            }
            PosixFiles anchored(root.path() / "home");
            EXPECT_THROW(change.run(anchored, folder), FileError);
            EXPECT_THROW(change.run(files, folder), FileError) << "walked from /";
            std::vector<std::string> entries;
            for (const auto& entry : fs::recursive_directory_iterator(elsewhere)) entries.push_back(entry.path().lexically_relative(elsewhere));
            std::sort(entries.begin(), entries.end());
            const std::vector<std::string> untouched =
                linked == Path("home/Library") ? std::vector<std::string>{"Support", "Support/kept", "kept"}
                                               : std::vector<std::string>{"kept"};
            EXPECT_EQ(entries, untouched);
            for (const auto& entry : fs::recursive_directory_iterator(elsewhere)) {
                if (!entry.is_regular_file()) continue;
                EXPECT_EQ(modeOf(entry.path()), 0600u) << entry.path();
                EXPECT_EQ(readFile(entry.path()), "kept") << entry.path();
            }
            EXPECT_EQ(readFile(root.path() / "home" / "plain"), "plain");
        }
    }
}

// The anchor is opened once, through whatever links lead to it (a home on another volume);
// below it, links are refused as anywhere.
TEST_F(PosixFilesTest, TheAnchorIsReachedThroughLinksAndWhatIsBelowItIsNot) {
    namespace fs = std::filesystem;
    fs::create_directories(dir.path() / "volume" / "home");
    fs::create_directory_symlink(dir.path() / "volume" / "home", dir.path() / "home");
    PosixFiles anchored(dir.path() / "home");
    anchored.createDirectories(dir.path() / "home" / "Library" / "Support", 0700);
    anchored.writeAtomically(dir.path() / "home" / "Library" / "Support" / "config.json", "{}", 0600);
    EXPECT_EQ(readFile(dir.path() / "volume" / "home" / "Library" / "Support" / "config.json"), "{}");
    EXPECT_EQ(modeOf(dir.path() / "volume" / "home" / "Library"), 0700u);
    // The same path from "/" passes the link above the home, and is refused.
    EXPECT_THROW(files.writeAtomically(dir.path() / "home" / "Library" / "Support" / "config.json", "{}", 0600), FileError);
    // Swapped for a link after the anchor was opened, a folder below it is refused.
    fs::rename(dir.path() / "volume" / "home" / "Library", dir.path() / "volume" / "Library");
    fs::create_directory_symlink(dir.path() / "volume" / "Library", dir.path() / "volume" / "home" / "Library");
    EXPECT_THROW(anchored.writeAtomically(dir.path() / "home" / "Library" / "Support" / "config.json", "[]", 0600), FileError);
    EXPECT_EQ(readFile(dir.path() / "volume" / "Library" / "Support" / "config.json"), "{}");
}

}  // namespace
}  // namespace vorrel::platform::posix
