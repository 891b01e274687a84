// vorrel-sim-mac [--chromium] ROOT: lays out (or refreshes) a simulated Mac at ROOT with the
// simulated programs that were built beside this tool. With --chromium, Chrome's main executable
// is a launcher that hands over to Debian's Chromium (sim_chromium_main.cpp); without it, the
// simulated Chrome. Prints nothing on success; on failure (also: --chromium without Chromium
// installed) one line on standard error and status 1; bad usage status 2.

#include <cstdio>
#include <exception>
#include <string>

#include "platform/posix/posix_system.hpp"
#include "platform/sim/applications/sim_mac.hpp"

int main(int argc, char** argv) {
    using namespace vorrel::platform;
    const bool chromium = argc == 3 && std::string(argv[1]) == "--chromium";
    // A root is never taken for an option, nor an option for a root.
    if ((argc != 2 && !chromium) || argv[argc - 1][0] == '\0' || argv[argc - 1][0] == '-') {
        std::fprintf(stderr, "usage: vorrel-sim-mac [--chromium] ROOT\n");
        return 2;
    }
    try {
        const Path programs = posix::ownExecutable().parent_path();
        sim::layOutSimulatedMac(std::filesystem::absolute(argv[argc - 1]), programs,
                                chromium ? sim::ChromeProgram::chromium : sim::ChromeProgram::simulated);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "vorrel-sim-mac: %s\n", error.what());
        return 1;
    }
    return 0;
}
