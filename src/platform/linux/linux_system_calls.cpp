// The file-system calls of platform/posix on Linux.

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "platform/posix/system_calls.hpp"

namespace vorrel::platform::posix::os {

int renameExclusive(int fromFolder, const char* from, int toFolder, const char* to) {
    return ::renameat2(fromFolder, from, toFolder, to, RENAME_NOREPLACE);
}

int syncToStorage(int fd) { return ::fsync(fd); }

// The kernel resolves the path once when it is opened and names what it found under /proc,
// which costs three calls where realpath reads every component's link on its own.
Path kernelPath(const Path& existing) {
    const int fd = ::open(existing.c_str(), O_PATH | O_CLOEXEC);
    if (fd >= 0) {
        char target[PATH_MAX];
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        const ssize_t length = ::readlink(link.c_str(), target, sizeof target);
        ::close(fd);
        if (length > 0 && static_cast<std::size_t>(length) < sizeof target && target[0] == '/')
            return Path(std::string(target, static_cast<std::size_t>(length)));
    }
    return {};
}

const timespec& modifiedTime(const struct stat& info) { return info.st_mtim; }
const timespec& changedTime(const struct stat& info) { return info.st_ctim; }

}  // namespace vorrel::platform::posix::os
