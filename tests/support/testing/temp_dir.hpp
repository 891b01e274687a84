#pragma once
#include <stdlib.h>
#include <unistd.h>  // mkdtemp on macOS

#include <filesystem>
#include <functional>
#include <string>

namespace vorrel::testing {

// A fresh directory under the system's temporary directory, removed with the object.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "vorrel-test-") {
        std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = std::filesystem::canonical(pattern);
    }
    ~TempDir() {
        std::error_code error;
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, error);
        std::filesystem::remove_all(path_, error);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

std::string readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, const std::string& bytes);
unsigned modeOf(const std::filesystem::path& path);
// True once the kernel lists a process or thread blocked on an flock of the file (a waiter,
// "->", of its inode in /proc/locks); false after about `attempts` milliseconds, or as soon as
// `gaveUp` says so.
bool flockWaiterAppears(const std::filesystem::path& lockFile, const std::function<bool()>& gaveUp, int attempts = 5000);
// The project's fixtures (tests/fixtures): files a real Chromium wrote, under chromium-156/.
std::filesystem::path fixtures();

}  // namespace vorrel::testing
