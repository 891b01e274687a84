// sim-chrome: the simulated Google Chrome of a simulated Mac, installed as
// ROOT/Applications/<name>.app/Contents/MacOS/<executable>.
//
// It logs its start with its arguments, then stays up with its command line untouched (so the
// process table shows exactly what it was started with) until SIGTERM. On SIGTERM it obeys the
// knobs under ROOT/etc/sim: "chrome-ignore-quit" present, it logs "refused-quit" and stays;
// "chrome-quit-delay-ms" holding a number, it waits that long first. Then it logs "quit" and
// exits 0. Without a system root around it, it exits 1 at once.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/posix/posix_system.hpp"
#include "platform/sim/applications/sim_bundles.hpp"

namespace {

using namespace vorrel;
using platform::Path;

long quitDelayMilliseconds(const Path& root) {
    std::ifstream in(root / platform::sim::kChromeQuitDelayKnob);
    long milliseconds = 0;
    if (!(in >> milliseconds) || milliseconds < 0) return 0;
    return std::min(milliseconds, 600000L);
}

void log(const Path& root, core::Json line) {
    line["pid"] = static_cast<std::int32_t>(::getpid());
    try {
        platform::sim::appendJsonLine(root / platform::sim::kChromeLog, line);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "sim-chrome: %s\n", error.what());
    }
}

}  // namespace

int main(int argc, char** argv) {
    const auto root = platform::sim::rootOfApplicationExecutable(platform::posix::ownExecutable());
    if (!root) {
        std::fprintf(stderr, "sim-chrome: not installed inside ROOT/Applications/NAME.app/Contents/MacOS\n");
        return 1;
    }
    // SIGTERM is taken synchronously, and blocked before the start is logged, so that a quit
    // request that follows the start at once is never lost.
    sigset_t quit;
    sigemptyset(&quit);
    sigaddset(&quit, SIGTERM);
    sigprocmask(SIG_BLOCK, &quit, nullptr);

    core::Json arguments = core::Json::array();
    for (int i = 1; i < argc; ++i) arguments.push_back(argv[i]);
    log(*root, {{"event", "start"}, {"arguments", arguments}});

    for (;;) {
        int signal = 0;
        if (sigwait(&quit, &signal) != 0 || signal != SIGTERM) continue;
        std::error_code error;
        if (std::filesystem::exists(*root / platform::sim::kChromeIgnoreQuitKnob, error)) {
            log(*root, {{"event", "refused-quit"}});
            continue;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(quitDelayMilliseconds(*root)));
        log(*root, {{"event", "quit"}});
        return 0;
    }
}
