// sim-chromium: the main executable of a simulated Mac's "Google Chrome.app" when the Mac is laid
// out with a real Chromium (vorrel-sim-mac --chromium). It hands over to Debian's Chromium, the
// program its Info.plist names under VorrelSimHandsOverTo, by exec: the browser process keeps
// this launcher's pid and its path as argv[0], so the running-application stand-in lists it as
// Chrome and the agent quits and activates the real browser.
//
// Before the exec it
//   - logs {"event":"start","pid":…,"arguments":[…]} (the arguments it was given) to
//     ROOT/var/log/sim-chrome.jsonl, as the simulated Chrome does;
//   - makes the identities of the keychain stand-in under $HOME available to Chromium in
//     $HOME/.pki/nssdb (keychain_bridge.hpp) and logs {"event":"keychain-bridge","identities",
//     "imported","removed"} or {"event":"keychain-bridge","error"}; Chrome on macOS reads the
//     keychain itself;
//   - sends Chromium's standard output and error to ROOT/var/log/chromium.log.
// Chromium's command line is: argv[0] kept, the switches this environment needs, one switch per
// line of ROOT/etc/sim/chromium-switches (for example the host resolver rules of a test), then
// "--user-data-dir=$HOME/Library/Application Support/Google/Chrome" when the arguments name no
// data directory (Chrome's default on macOS; Chromium's own default on Linux is elsewhere), then
// the arguments it was given, unchanged.
//
// The switches of this environment, none of which changes what the agent relies on:
//   --no-sandbox                only when running as root: Chromium refuses to start as root
//                               with its sandbox (a test machine's choice, never a user's);
//   --ozone-platform=x11        headed, on the X display of $DISPLAY (Xvfb in tests);
//   --no-first-run, --no-default-browser-check   a Chrome that has been used before: no welcome
//                               tab, no dialog;
//   --password-store=basic      no desktop keyring to wait for;
//   --disable-background-networking, --disable-component-update, --disable-sync,
//   --disable-gpu               no traffic to the Internet, less work on a shared machine.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "platform/posix/posix_system.hpp"
#include "platform/sim/applications/keychain_bridge.hpp"
#include "platform/sim/applications/sim_bundles.hpp"

namespace {

using namespace vorrel;
using platform::Path;

void log(const Path& root, core::Json line) {
    line["pid"] = static_cast<std::int32_t>(::getpid());
    try {
        platform::sim::appendJsonLine(root / platform::sim::kChromeLog, line);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "sim-chromium: %s\n", error.what());
    }
}

std::vector<std::string> knobSwitches(const Path& root) {
    std::vector<std::string> switches;
    std::ifstream in(root / platform::sim::kChromiumSwitchesKnob);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty()) switches.push_back(line);
    return switches;
}

bool namesDataDirectory(const std::vector<std::string>& arguments) {
    for (const auto& argument : arguments)
        if (argument == "--user-data-dir" || argument.rfind("--user-data-dir=", 0) == 0) return true;
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    const Path self = platform::posix::ownExecutable();
    const auto root = platform::sim::rootOfApplicationExecutable(self);
    const auto bundle = root ? platform::sim::readBundle(self.parent_path().parent_path().parent_path()) : std::nullopt;
    if (!root || !bundle || !bundle->handsOverTo) {
        std::fprintf(stderr, "sim-chromium: not the main executable of a launcher bundle under ROOT/Applications\n");
        return 1;
    }
    const std::vector<std::string> given(argv + 1, argv + argc);
    log(*root, {{"event", "start"}, {"arguments", given}});

    const int output = ::open((*root / platform::sim::kChromiumLog).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (output >= 0) {
        ::dup2(output, STDOUT_FILENO);
        ::dup2(output, STDERR_FILENO);
    }

    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/') {
        try {
            const auto bridged = platform::sim::bridgeKeychainToNss(home);
            log(*root, {{"event", "keychain-bridge"},
                        {"identities", bridged.identities},
                        {"imported", bridged.imported},
                        {"removed", bridged.removed}});
        } catch (const std::exception& error) {
            log(*root, {{"event", "keychain-bridge"}, {"error", error.what()}});
        }
    } else {
        log(*root, {{"event", "keychain-bridge"}, {"error", "HOME is not an absolute path"}});
    }

    std::vector<std::string> arguments{argv[0]};
    if (::geteuid() == 0) arguments.push_back("--no-sandbox");
    for (const char* fixed : {"--ozone-platform=x11", "--no-first-run", "--no-default-browser-check",
                              "--password-store=basic", "--disable-background-networking",
                              "--disable-component-update", "--disable-sync", "--disable-gpu"})
        arguments.push_back(fixed);
    for (auto& extra : knobSwitches(*root)) arguments.push_back(std::move(extra));
    if (!namesDataDirectory(given) && home != nullptr)
        arguments.push_back("--user-data-dir=" + (Path(home) / core::kChromeFolder).string());
    arguments.insert(arguments.end(), given.begin(), given.end());

    std::vector<char*> pointers;
    for (auto& argument : arguments) pointers.push_back(argument.data());
    pointers.push_back(nullptr);
    ::execv(bundle->handsOverTo->c_str(), pointers.data());
    std::perror("sim-chromium: exec");
    return 1;
}
