#pragma once
// The few file-system calls that POSIX leaves to each system; platform/linux and platform/macos
// each give them with their own kernel's calls.

#include <sys/stat.h>

#include "platform/files.hpp"

namespace vorrel::platform::posix::os {

// Renames `from` (in the open folder `fromFolder`) to `to` (in `toFolder`) as one step, failing
// with EEXIST when `to` is there. 0, or -1 with errno set.
int renameExclusive(int fromFolder, const char* from, int toFolder, const char* to);

// Makes the file's written bytes durable on the storage device before a rename publishes it.
// 0, or -1 with errno set.
int syncToStorage(int fd);

// The path of an existing file or directory with every symbolic link resolved, as the kernel
// names what it opened (one lookup, where realpath reads each component's link); empty when the
// kernel cannot tell, and the caller falls back on realpath.
Path kernelPath(const Path& existing);

// Modification and status-change times of a stat result.
const timespec& modifiedTime(const struct stat& info);
const timespec& changedTime(const struct stat& info);

}  // namespace vorrel::platform::posix::os
