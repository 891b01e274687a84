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
#include <utility>

#include "platform/crypto.hpp"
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
    void reset(int fd) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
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

void syncFolder(int folder, const Path& path) {
    if (::fsync(folder) != 0 && errno != EINVAL) throw FileError("fsync", path, errno);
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
void removeLeftTemporaries(int folder, const Path& file, const std::string& own) {
    const int listed = ::dup(folder);
    if (listed < 0) return;
    DIR* handle = ::fdopendir(listed);
    if (handle == nullptr) {
        ::close(listed);
        return;
    }
    ::rewinddir(handle);
    const std::string prefix = temporaryPrefix(file);
    std::vector<std::string> left;
    while (dirent* entry = ::readdir(handle)) {
        const std::string name = entry->d_name;
        if (name != own && isTemporaryOf(name, prefix)) left.push_back(name);
    }
    ::closedir(handle);
    for (const std::string& name : left) {
        struct stat info {};
        if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode))
            ::unlinkat(folder, name.c_str(), 0);
    }
}

// A new file of a temporary name of `file`'s, created in `folder` with mode 600 and opened for
// writing; never through a link, never over an existing file.
int createTemporary(int folder, const Path& file, std::string& name) {
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned char random[kTemporarySuffix];
        crypto::randomBytes(random, sizeof random);
        name = temporaryPrefix(file);
        for (const unsigned char byte : random) name += kLetters[byte % (sizeof kLetters - 1)];
        const int fd = ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

// The last component of a path that names an entry in a folder ("x", not "", "." or "..").
std::string entryName(const Path& path, const char* operation) {
    const std::string name = path.filename().string();
    if (name.empty() || name == "." || name == "..") throw FileError(operation, path, EINVAL);
    return name;
}

}  // namespace

PosixFiles::PosixFiles(Path anchor) : anchorPath_(anchor.lexically_normal()) {
    if (anchorPath_.filename().empty() && anchorPath_ != anchorPath_.root_path()) anchorPath_ = anchorPath_.parent_path();
}

PosixFiles::~PosixFiles() {
    if (anchor_ >= 0) ::close(anchor_);
}

int PosixFiles::anchor() {
    if (anchor_ < 0) anchor_ = ::open(anchorPath_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return anchor_;
}

int PosixFiles::openFolder(const Path& folder, const char* operation, std::optional<unsigned> mode) {
    std::error_code error;
    Path absolute = folder.is_absolute() ? folder : std::filesystem::current_path(error) / folder;
    absolute = absolute.lexically_normal();
    // Below the anchor once it exists; from "/" otherwise (an anchor not made yet is walked to
    // like any other folder).
    const Path below = absolute.lexically_relative(anchorPath_);
    const bool anchored = !below.empty() && *below.begin() != ".." && anchor() >= 0;
    Path steps = anchored ? below : absolute.relative_path();
    Path reached = anchored ? anchorPath_ : absolute.root_path();
    Descriptor current(anchored ? ::dup(anchor_) : ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (current.get() < 0) throw FileError(operation, folder, errno);
    for (const Path& step : steps) {
        const std::string name = step.string();
        if (name.empty() || name == ".") continue;
        if (name == "..") throw FileError(operation, folder, EINVAL);
        reached /= step;
        int next = ::openat(current.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0 && errno == ENOENT && mode) {
            // mkdirat applies the umask; the folder gets exactly the mode asked for once opened.
            const bool made = ::mkdirat(current.get(), name.c_str(), static_cast<mode_t>(*mode)) == 0;
            if (!made && errno != EEXIST) throw FileError(operation, reached, errno);
            next = ::openat(current.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (next >= 0 && made && ::fchmod(next, static_cast<mode_t>(*mode)) != 0) {
                const int reason = errno;
                ::close(next);
                throw FileError("chmod", reached, reason);
            }
        }
        if (next < 0) throw FileError(operation, reached, errno);
        current.reset(next);
    }
    return current.release();
}

void PosixFiles::writeAtomically(const Path& path, const std::string& bytes, unsigned mode) {
    const std::string name = entryName(path, "write");
    Descriptor folder(openFolder(path.parent_path(), "open"));
    std::string temporaryName;
    // Created with mode 600; the final mode is set before any byte is written.
    Descriptor fd(createTemporary(folder.get(), path, temporaryName));
    if (fd.get() < 0) throw FileError("create", path, errno);
    const Path temporary = path.parent_path() / temporaryName;
    try {
        if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) throw FileError("chmod", temporary, errno);
        writeAll(fd.get(), bytes, temporary);
        if (os::syncToStorage(fd.get()) != 0) throw FileError("fsync", temporary, errno);
        if (::close(fd.release()) != 0) throw FileError("close", temporary, errno);
        if (::renameat(folder.get(), temporaryName.c_str(), folder.get(), name.c_str()) != 0)
            throw FileError("rename", path, errno);
    } catch (...) {
        ::unlinkat(folder.get(), temporaryName.c_str(), 0);
        throw;
    }
    syncFolder(folder.get(), path.parent_path());
    removeLeftTemporaries(folder.get(), path, temporaryName);
}

void PosixFiles::move(const Path& from, const Path& to) {
    const std::string fromName = entryName(from, "move");
    const std::string toName = entryName(to, "move");
    Descriptor fromFolder(openFolder(from.parent_path(), "move"));
    Descriptor toFolder(openFolder(to.parent_path(), "move"));
    if (os::renameExclusive(fromFolder.get(), fromName.c_str(), toFolder.get(), toName.c_str()) != 0)
        throw FileError("move", from, errno);
    syncFolder(toFolder.get(), to.parent_path());
    if (from.parent_path() != to.parent_path()) syncFolder(fromFolder.get(), from.parent_path());
}

void PosixFiles::createDirectories(const Path& path, unsigned mode) {
    if (path.empty()) return;
    const Descriptor made(openFolder(path, "mkdir", mode));
}

void PosixFiles::setMode(const Path& path, unsigned mode) {
    Descriptor folder(openFolder(path.parent_path(), "chmod"));
    Descriptor fd(::openat(folder.get(), entryName(path, "chmod").c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0 || ::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) throw FileError("chmod", path, errno);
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
    int folder = -1;
    try {
        folder = openFolder(path.parent_path(), "remove");
    } catch (const FileError& error) {
        if (error.error() == ENOENT) return;
        throw;
    }
    Descriptor opened(folder);
    const std::string name = entryName(path, "remove");
    if (::unlinkat(folder, name.c_str(), 0) == 0) return;
    if (errno == ENOENT) return;
    if (errno == EISDIR || errno == EPERM) {
        if (::unlinkat(folder, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return;
    }
    throw FileError("remove", path, errno);
}

void PosixFiles::removeAll(const Path& path) {
    std::error_code error;
    std::filesystem::remove_all(path, error);
    if (error) throw FileError("remove", path, error.value());
}

LockOutcome PosixFiles::lock(const Path& path, bool wait, std::unique_ptr<HeldLock>& held) {
    int fd = -1;
    try {
        Descriptor folder(openFolder(path.parent_path(), "lock"));
        fd = ::openat(folder.get(), entryName(path, "lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    } catch (const FileError&) {
    }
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
