#include "platform/posix/posix_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <system_error>

#include "platform/posix/system_calls.hpp"

namespace vorrel::platform {

FileError::FileError(const std::string& operation, const Path& path, int error)
    : std::runtime_error(operation + " " + path.string() + ": " + std::strerror(error)), error_(error) {}

}  // namespace vorrel::platform

namespace vorrel::platform::posix {

namespace {

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

class FlockHeld : public HeldLock {
public:
    explicit FlockHeld(int fd) : fd_(fd) {}
    ~FlockHeld() override { ::close(fd_); }

private:
    int fd_;
};

void syncDirectory(const Path& directory) {
    Descriptor fd(::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) throw FileError("open", directory, errno);
    if (::fsync(fd.get()) != 0 && errno != EINVAL) throw FileError("fsync", directory, errno);
}

void writeAll(int fd, const std::string& bytes, const Path& path) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw FileError("write", path, errno);
        }
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

std::string PosixFiles::read(const Path& path, std::size_t limit) {
    // No link at the end of the path, and no wait for a writer on a FIFO or a device: what is
    // opened is checked to be a regular file before anything is read from it.
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0) throw FileError("open", path, errno);
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) throw FileError("stat", path, errno);
    if (!S_ISREG(info.st_mode)) throw FileError("read", path, EINVAL);
    // A file that says it is larger than the limit (a sparse one of gigabytes says so at once)
    // is not read at all.
    if (info.st_size < 0 || static_cast<std::uintmax_t>(info.st_size) > limit) throw FileError("read", path, EFBIG);
    // Read straight into the text, sized once for what the file holds now (a Preferences file
    // can be many megabytes); a file that grows meanwhile is still read to its end, up to the
    // limit. A regular file reads short only at its end, so one that holds what it said it
    // holds takes one read (files of a kernel's pseudo file systems say 0 and are read until a read gives nothing).
    const std::size_t expected = static_cast<std::size_t>(info.st_size);
    std::string bytes(expected > 0 ? expected + 1 : std::min<std::size_t>(4096, limit + 1), '\0');
    std::size_t size = 0;
    for (;;) {
        if (size == bytes.size()) {
            if (size > limit) throw FileError("read", path, EFBIG);
            bytes.resize(std::min(bytes.size() * 2, limit + 1));
        }
        const std::size_t wanted = bytes.size() - size;
        ssize_t n = ::read(fd.get(), bytes.data() + size, wanted);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw FileError("read", path, errno);
        }
        if (n == 0) break;
        size += static_cast<std::size_t>(n);
        if (size > limit) throw FileError("read", path, EFBIG);
        if (expected != 0 && size == expected && static_cast<std::size_t>(n) < wanted) break;
    }
    bytes.resize(size);
    return bytes;
}

namespace {

// The temporary name of `file`'s atomic writes: "." + name + ".tmp-" and mkstemp's six letters
// and digits.
std::string temporaryPrefix(const Path& file) { return "." + file.filename().string() + ".tmp-"; }
constexpr std::size_t kTemporarySuffix = 6;

bool isTemporaryOf(const std::string& name, const std::string& prefix) {
    if (name.size() != prefix.size() + kTemporarySuffix || name.compare(0, prefix.size(), prefix) != 0) return false;
    for (std::size_t i = prefix.size(); i < name.size(); ++i)
        if (!std::isalnum(static_cast<unsigned char>(name[i]))) return false;
    return true;
}

// A process that died inside an atomic write of `file` left its temporary file (which may hold
// a secret such as the token). The next write of the same file removes such files: only
// regular files, only in the file's own folder, only under this file's temporary name. Runs
// under the run lock, so no other write of the agent to the same file is under way.
void removeLeftTemporaries(const Path& file, const std::string& own) {
    const Path directory = file.parent_path();
    DIR* handle = ::opendir(directory.empty() ? "." : directory.c_str());
    if (handle == nullptr) return;
    const std::string prefix = temporaryPrefix(file);
    std::vector<std::string> left;
    while (dirent* entry = ::readdir(handle)) {
        const std::string name = entry->d_name;
        if (name != own && isTemporaryOf(name, prefix)) left.push_back(name);
    }
    ::closedir(handle);
    for (const std::string& name : left) {
        const Path temporary = directory / name;
        struct stat info {};
        if (::lstat(temporary.c_str(), &info) == 0 && S_ISREG(info.st_mode)) ::unlink(temporary.c_str());
    }
}

}  // namespace

void PosixFiles::writeAtomically(const Path& path, const std::string& bytes, unsigned mode) {
    const Path directory = path.parent_path();
    std::string pattern = (directory / (temporaryPrefix(path) + "XXXXXX")).string();
    // mkstemp creates the file with mode 600; the final mode is set before any byte is written.
    Descriptor fd(::mkstemp(pattern.data()));
    if (fd.get() < 0) throw FileError("create", path, errno);
    const Path temporary = pattern;
    try {
        if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) throw FileError("chmod", temporary, errno);
        writeAll(fd.get(), bytes, temporary);
        if (os::syncToStorage(fd.get()) != 0) throw FileError("fsync", temporary, errno);
        if (::close(fd.release()) != 0) throw FileError("close", temporary, errno);
        if (::rename(temporary.c_str(), path.c_str()) != 0) throw FileError("rename", path, errno);
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
    syncDirectory(directory);
    removeLeftTemporaries(path, temporary.filename().string());
}

void PosixFiles::move(const Path& from, const Path& to) {
    if (os::renameExclusive(from.c_str(), to.c_str()) != 0)
        throw FileError("move", from, errno);
    syncDirectory(to.parent_path());
    if (from.parent_path() != to.parent_path()) syncDirectory(from.parent_path());
}

void PosixFiles::createDirectories(const Path& path, unsigned mode) {
    if (path.empty()) return;
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) {
        if (!S_ISDIR(info.st_mode)) throw FileError("mkdir", path, ENOTDIR);
        return;
    }
    if (path.has_parent_path() && path.parent_path() != path) createDirectories(path.parent_path(), mode);
    if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) {
        if (errno == EEXIST && ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return;
        throw FileError("mkdir", path, errno);
    }
    // mkdir applies the umask; the directory gets exactly the mode asked for.
    if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) throw FileError("chmod", path, errno);
}

void PosixFiles::setMode(const Path& path, unsigned mode) {
    if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) throw FileError("chmod", path, errno);
}

namespace {

// The path of an existing file with every symbolic link resolved; empty when that fails.
Path canonicalPath(const Path& existing) {
    if (Path named = os::kernelPath(existing); !named.empty()) return named;
    char* real = ::realpath(existing.c_str(), nullptr);
    if (real == nullptr) return {};
    Path resolved(real);
    ::free(real);
    return resolved;
}

std::int64_t nanoseconds(const timespec& time) { return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec; }

// Links followed before a path counts as a loop, as the kernel counts them.
constexpr int kMaxLinks = 40;

Path resolve(const Path& path, int links) {
    std::error_code error;
    Path absolute = path.is_absolute() ? path : std::filesystem::current_path(error) / path;
    absolute = absolute.lexically_normal();
    if (absolute.filename().empty() && absolute.has_parent_path() && absolute != absolute.root_path())
        absolute = absolute.parent_path();
    // Resolve the longest existing leading part; keep the rest as it is.
    Path existing = absolute;
    Path rest;
    struct stat info {};
    while (::lstat(existing.c_str(), &info) != 0) {
        if (existing == existing.root_path() || !existing.has_parent_path()) return absolute;
        rest = rest.empty() ? existing.filename() : existing.filename() / rest;
        existing = existing.parent_path();
    }
    const Path resolved = canonicalPath(existing);
    if (resolved.empty()) {
        // A link whose target is missing (dangling) still leads elsewhere: it is resolved to
        // where it points, as far as that exists.
        if (!S_ISLNK(info.st_mode) || links >= kMaxLinks) return absolute;
        char target[PATH_MAX];
        const ssize_t length = ::readlink(existing.c_str(), target, sizeof target);
        if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target) return absolute;
        const Path pointed(std::string(target, static_cast<std::size_t>(length)));
        const Path next = pointed.is_absolute() ? pointed : existing.parent_path() / pointed;
        return resolve(rest.empty() ? next : next / rest, links + 1);
    }
    return rest.empty() ? resolved : (resolved / rest).lexically_normal();
}

}  // namespace

Path PosixFiles::resolveSymlinks(const Path& path) { return resolve(path, 0); }

std::optional<FileStamp> PosixFiles::stamp(const Path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
    return FileStamp{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
                     static_cast<std::uint64_t>(info.st_size), nanoseconds(os::modifiedTime(info)), nanoseconds(os::changedTime(info))};
}

bool PosixFiles::exists(const Path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

bool PosixFiles::isDirectory(const Path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::vector<std::string> PosixFiles::list(const Path& directory) {
    DIR* handle = ::opendir(directory.c_str());
    if (handle == nullptr) throw FileError("list", directory, errno);
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(handle)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(handle);
    return names;
}

void PosixFiles::remove(const Path& path) {
    if (::unlink(path.c_str()) == 0) return;
    if (errno == ENOENT) return;
    if (errno == EISDIR || errno == EPERM) {
        if (::rmdir(path.c_str()) == 0 || errno == ENOENT) return;
    }
    throw FileError("remove", path, errno);
}

void PosixFiles::removeAll(const Path& path) {
    std::error_code error;
    std::filesystem::remove_all(path, error);
    if (error) throw FileError("remove", path, error.value());
}

LockOutcome PosixFiles::lock(const Path& path, bool wait, std::unique_ptr<HeldLock>& held) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return LockOutcome::cannotOpen;
    int result;
    do {
        result = ::flock(fd, wait ? LOCK_EX : (LOCK_EX | LOCK_NB));
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        ::close(fd);
        return LockOutcome::refused;
    }
    held = std::make_unique<FlockHeld>(fd);
    return LockOutcome::locked;
}

}  // namespace vorrel::platform::posix
