#pragma once
// Every file operation of the agent goes through Files, so that tests can make any single
// operation fail and prove that nothing is lost. The changes (write, move, created folders,
// mode, lock, removal) never go through a symbolic link on the way to what they change: a
// folder there that is a link, planted or swapped in at any moment, fails them with FileError.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vorrel::platform {

using Path = std::filesystem::path;

// A failed file operation. Carries the operation, the path and the system's reason; never
// file contents.
class FileError : public std::runtime_error {
public:
    FileError(const std::string& operation, const Path& path, int error);
    explicit FileError(const std::string& what) : std::runtime_error(what) {}
    int error() const { return error_; }

private:
    int error_ = 0;
};

// An advisory lock held until the object is destroyed (in practice: until the process exits).
class HeldLock {
public:
    virtual ~HeldLock() = default;
};

enum class LockOutcome { locked, cannotOpen, refused };

// What tells one version of a file from another. A file replaced by `writeAtomically` is a new
// file (another inode, a new change time); one written in place changes its change time. A
// directory's modification and change times move whenever an entry is created, renamed or
// removed in it.
struct FileStamp {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t modified = 0;  // nanoseconds since the epoch
    std::int64_t changed = 0;
    bool operator==(const FileStamp&) const = default;
};

// Largest file read whole where no other limit is named: the record, "Local State", property
// lists, journals and the stand-ins' own files. Chrome's "Preferences" and executables have
// their own.
inline constexpr std::size_t kMaxFileBytes = 8u * 1024u * 1024u;
// Largest executable read (to copy the agent or check a signature).
inline constexpr std::size_t kMaxExecutableBytes = 1024u * 1024u * 1024u;

class Files {
public:
    virtual ~Files() = default;

    // The whole file, when it is a regular file of at most `limit` bytes reached without a
    // symbolic link at its last component. Never blocks on what is not a regular file (a FIFO,
    // a device) and never reads more than `limit` bytes: every other case fails at once with
    // FileError.
    virtual std::string read(const Path& path, std::size_t limit) = 0;
    // The same with the limit of the agent's own small files.
    std::string read(const Path& path) { return read(path, kMaxFileBytes); }
    // Atomic replacement: a temporary file in the same directory is created with `mode` before
    // any byte is written, written, synced, renamed over `path`, and the directory is synced.
    // A reader sees the old or the new file, never a part.
    virtual void writeAtomically(const Path& path, const std::string& bytes, unsigned mode) = 0;
    // Moves a file or directory as one rename; never replaces an existing target.
    virtual void move(const Path& from, const Path& to) = 0;
    // Creates the directory and missing parents; each directory it creates gets exactly `mode`.
    // An existing directory is no failure.
    virtual void createDirectories(const Path& path, unsigned mode) = 0;
    virtual void setMode(const Path& path, unsigned mode) = 0;
    // Absolute, with "." and ".." removed and every symbolic link of the existing part of the
    // path resolved; the part that does not exist is kept as it is.
    virtual Path resolveSymlinks(const Path& path) = 0;
    // True when something (a symbolic link included) is at the path.
    virtual bool exists(const Path& path) = 0;
    // The stamp of what is at the path (a symbolic link itself, not its target); none when
    // nothing is there.
    virtual std::optional<FileStamp> stamp(const Path& path) = 0;
    virtual bool isDirectory(const Path& path) = 0;
    virtual std::vector<std::string> list(const Path& directory) = 0;
    // Removes one file or empty directory; a missing one is no failure.
    virtual void remove(const Path& path) = 0;
    // Removes a tree; a missing one is no failure.
    virtual void removeAll(const Path& path) = 0;
    // Opens (creating with mode 600, never through a symbolic link) and locks exclusively.
    [[nodiscard]] virtual LockOutcome lock(const Path& path, bool wait, std::unique_ptr<HeldLock>& held) = 0;
};

}  // namespace vorrel::platform
