/*
 * Helpers for tests that touch the disk: whole-file reads and writes that throw on failure, a
 * path's permission bits, and a poll of the kernel's lock table, read through readFile, for a
 * blocked flock.
 */
#include "testing/temp_dir.hpp"

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>
#include <sstream>

namespace vorrel::testing {

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

void writeFile(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// A symbolic link reports its own mode, not its target's; 0 also stands for a path that cannot be
// examined.
unsigned modeOf(const std::filesystem::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

bool flockWaiterAppears(const std::filesystem::path& lockFile, const std::function<bool()>& gaveUp, int attempts) {
    struct stat info {};
    if (::stat(lockFile.c_str(), &info) != 0) return false;
    // Lock entries name the file as MAJOR:MINOR:INODE, so the colon and space keep inode 12 from
    // matching 112 or 123.
    const std::string inode = ":" + std::to_string(info.st_ino) + " ";
    for (int attempt = 0; attempt < attempts && !gaveUp(); ++attempt) {
        std::istringstream locks(readFile("/proc/locks"));
        for (std::string entry; std::getline(locks, entry);)
            if (entry.find("-> FLOCK") != std::string::npos && entry.find(inode) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

std::filesystem::path fixtures() { return VORREL_FIXTURES_DIR; }

}  // namespace vorrel::testing
