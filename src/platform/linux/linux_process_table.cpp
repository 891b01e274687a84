#include "platform/linux/linux_process_table.hpp"

#include "platform/posix/posix_system.hpp"

#include <cstring>
#include <fstream>
#include <iterator>

namespace vorrel::platform::linuxos {

std::optional<std::string> ProcFsProcessTable::argumentArea(std::int32_t pid) {
    if (pid <= 0) return std::nullopt;
    const Path directory = procRoot_ / std::to_string(pid);
    std::error_code error;
    const Path executable = std::filesystem::read_symlink(directory / "exe", error);
    if (error) return std::nullopt;
    std::ifstream in(directory / "cmdline", std::ios::binary);
    if (!in) return std::nullopt;
    std::string commandLine((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::uint32_t count = 0;
    for (char c : commandLine) count += c == '\0';
    if (!commandLine.empty() && commandLine.back() != '\0') {
        ++count;
        commandLine.push_back('\0');
    }
    std::string area(sizeof count, '\0');
    std::memcpy(area.data(), &count, sizeof count);
    area += executable.string();
    area.push_back('\0');
    area.append(4 - area.size() % 4, '\0');  // padding, as the kernel aligns the strings
    area += commandLine;
    return area;
}

}  // namespace vorrel::platform::linuxos

namespace vorrel::platform::posix {

Path ownExecutable() {
    std::error_code error;
    Path path = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? Path() : path;
}

}  // namespace vorrel::platform::posix
