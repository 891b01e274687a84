// vorrel-sim-mac ROOT: lays out (or refreshes) a simulated Mac at ROOT with the simulated
// programs that were built beside this tool. Prints nothing on success; on failure one line on
// standard error and status 1; bad usage status 2.

#include <cstdio>
#include <exception>

#include "platform/posix/posix_system.hpp"
#include "platform/sim/applications/sim_mac.hpp"

int main(int argc, char** argv) {
    using namespace vorrel::platform;
    if (argc != 2 || argv[1][0] == '\0') {
        std::fprintf(stderr, "usage: vorrel-sim-mac ROOT\n");
        return 2;
    }
    try {
        const Path programs = posix::ownExecutable().parent_path();
        sim::layOutSimulatedMac(std::filesystem::absolute(argv[1]), programs);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "vorrel-sim-mac: %s\n", error.what());
        return 1;
    }
    return 0;
}
