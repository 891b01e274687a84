// vorrel-sim-mac [--chromium] [--macos VERSION] ROOT: lays out (or refreshes) a simulated Mac at
// ROOT with the simulated programs that were built beside this tool. With --chromium, Chrome's
// main executable is a launcher that hands over to Debian's Chromium (sim_chromium_main.cpp);
// without it, the simulated Chrome. With --macos, the Mac is that version of macOS ("15.1");
// without it, a new root is 13.6 and an existing one keeps its version. Prints nothing on
// success; on failure (also: --chromium without Chromium installed) one line on standard error
// and status 1; bad usage status 2.

#include <cstdio>
#include <exception>
#include <optional>
#include <string>

#include "core/macos_version.hpp"
#include "platform/posix/posix_system.hpp"
#include "platform/sim/applications/sim_mac.hpp"

int main(int argc, char** argv) {
    using namespace vorrel::platform;
    bool chromium = false;
    std::optional<std::string> version;
    int index = 1;
    for (; index < argc - 1; ++index) {
        const std::string option = argv[index];
        if (option == "--chromium" && !chromium) {
            chromium = true;
        } else if (option == "--macos" && !version && index + 1 < argc - 1) {
            version = argv[++index];
        } else {
            break;
        }
    }
    // A root is never taken for an option, nor an option for a root.
    if (index != argc - 1 || argv[index][0] == '\0' || argv[index][0] == '-' ||
        (version && !vorrel::core::parseMacosVersion(*version))) {
        std::fprintf(stderr, "usage: vorrel-sim-mac [--chromium] [--macos VERSION] ROOT\n");
        return 2;
    }
    try {
        const Path programs = posix::ownExecutable().parent_path();
        const Path root = std::filesystem::absolute(argv[index]);
        sim::layOutSimulatedMac(root, programs, chromium ? sim::ChromeProgram::chromium : sim::ChromeProgram::simulated);
        if (version) sim::setSimulatedMacosVersion(root, *version);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "vorrel-sim-mac: %s\n", error.what());
        return 1;
    }
    return 0;
}
