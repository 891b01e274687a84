// The file-system calls of platform/posix on macOS, and the agent's own executable.

#include <fcntl.h>
#include <mach-o/dyld.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/param.h>
#include <unistd.h>

#include <string>

#include "platform/posix/posix_system.hpp"
#include "platform/posix/system_calls.hpp"

namespace vorrel::platform::posix::os {

int renameExclusive(int fromFolder, const char* from, int toFolder, const char* to) {
    return ::renameatx_np(fromFolder, from, toFolder, to, RENAME_EXCL);
}

// fsync only hands the bytes to the drive, which may keep them in its cache across a power
// loss; F_FULLFSYNC asks it to write them to the medium. File systems without it (some network
// and FAT volumes) refuse it, and fsync is the best they offer.
int syncToStorage(int fd) {
    if (::fcntl(fd, F_FULLFSYNC) == 0) return 0;
    return ::fsync(fd);
}

// The kernel names the file it opened: one lookup, where realpath reads each component. Opened
// for event notifications only, which needs no read permission and never blocks on a FIFO.
Path kernelPath(const Path& existing) {
    const int fd = ::open(existing.c_str(), O_EVTONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        char target[MAXPATHLEN];
        const int named = ::fcntl(fd, F_GETPATH, target);
        ::close(fd);
        if (named != -1 && target[0] == '/') return Path(std::string(target));
    }
    return {};
}

const timespec& modifiedTime(const struct stat& info) { return info.st_mtimespec; }
const timespec& changedTime(const struct stat& info) { return info.st_ctimespec; }

}  // namespace vorrel::platform::posix::os

namespace vorrel::platform::posix {

Path ownExecutable() {
    std::uint32_t size = 0;
    ::_NSGetExecutablePath(nullptr, &size);  // tells the size it needs
    std::string path(size + 1, '\0');
    if (::_NSGetExecutablePath(path.data(), &size) != 0) return {};
    path.resize(std::char_traits<char>::length(path.c_str()));
    // The loader gives the path the program was started by, which may run through links.
    char* real = ::realpath(path.c_str(), nullptr);
    if (real == nullptr) return Path(path);
    Path resolved(real);
    ::free(real);
    return resolved;
}

}  // namespace vorrel::platform::posix
