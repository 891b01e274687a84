/*
 * Answers questions about a process from its entries under /proc. A file that cannot be opened
 * reads as empty text, which both checks turn into false.
 */
#include "testing/child_processes.hpp"

#include <fstream>
#include <iterator>
#include <string>

#include "testing/temp_dir.hpp"

namespace vorrel::testing {

namespace {
std::string procFile(std::int32_t pid, const char* name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + name, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
}  // namespace

// /proc/<pid>/stat: "pid (comm) state ..."; the command name may hold any character.
bool processAlive(std::int32_t pid) {
    const std::string text = procFile(pid, "stat");
    // The last parenthesis ends the name: in "7 (a) b) S 1" the state is S, two places after it.
    const auto close = text.rfind(')');
    return close != std::string::npos && text.substr(close + 2, 1) != "Z";
}

bool processHasCommandLine(std::int32_t pid) { return !procFile(pid, "cmdline").empty(); }

}  // namespace vorrel::testing
