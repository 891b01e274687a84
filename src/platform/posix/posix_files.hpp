#pragma once
#include "platform/files.hpp"

namespace vorrel::platform::posix {

// Files on the real file system.
//
// Every change (write, move, created folder, mode, lock, removal) opens the folders it works in
// without following a link at any step: walking from the anchor, a directory opened once (at
// the first change below it, through whatever links lead to it, as a home on another volume is
// reached), each folder below is opened from the one before with O_NOFOLLOW, and the change is
// made relative to the last. A folder swapped for a link between a check and a write is refused
// with FileError (ELOOP or ENOTDIR), never written through. Paths outside the anchor are walked
// the same way from "/".
class PosixFiles : public Files {
public:
    explicit PosixFiles(Path anchor = "/");
    ~PosixFiles() override;
    PosixFiles(const PosixFiles&) = delete;
    PosixFiles& operator=(const PosixFiles&) = delete;

    using Files::read;
    std::string read(const Path& path, std::size_t limit) override;
    void writeAtomically(const Path& path, const std::string& bytes, unsigned mode) override;
    void move(const Path& from, const Path& to) override;
    void createDirectories(const Path& path, unsigned mode) override;
    void setMode(const Path& path, unsigned mode) override;
    Path resolveSymlinks(const Path& path) override;
    bool exists(const Path& path) override;
    std::optional<FileStamp> stamp(const Path& path) override;
    bool isDirectory(const Path& path) override;
    std::vector<std::string> list(const Path& directory) override;
    void remove(const Path& path) override;
    void removeAll(const Path& path) override;
    LockOutcome lock(const Path& path, bool wait, std::unique_ptr<HeldLock>& held) override;

private:
    // The folder, opened as described above; with `mode`, missing folders are created with
    // exactly that mode on the way. The descriptor is the caller's to close.
    int openFolder(const Path& folder, const char* operation, std::optional<unsigned> mode = std::nullopt);
    int anchor();

    Path anchorPath_;
    int anchor_ = -1;
};

}  // namespace vorrel::platform::posix
