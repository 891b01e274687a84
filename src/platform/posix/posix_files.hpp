#pragma once
#include "platform/files.hpp"

namespace vorrel::platform::posix {

// Files on the real file system.
class PosixFiles : public Files {
public:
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
};

}  // namespace vorrel::platform::posix
