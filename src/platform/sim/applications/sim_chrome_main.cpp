// sim-chrome: the simulated Google Chrome of a simulated Mac, installed as
// ROOT/Applications/<name>.app/Contents/MacOS/<executable>.
//
// It logs its start with its arguments, then stays up with its command line untouched (so the
// process table shows exactly what it was started with) until SIGTERM. On SIGTERM it obeys the
// knobs under ROOT/etc/sim: "chrome-ignore-quit" present, it logs "refused-quit" and stays;
// "chrome-quit-delay-ms" holding a number, it waits that long first. Then it logs "quit" and
// exits 0. Without a system root around it, it exits 1 at once.
//
// Like a real Chrome it rewrites the "Local State" of its data directory (the one
// "--user-data-dir" names) when it starts and when it quits, compact with sorted keys and with
// what a real Chromium changes there: the browser's last-live time and clean-exit flag at
// start, and at quit also the profile it showed as "last_used" and "last_active_profiles",
// that profile's "active_time" and "was.restarted". A Local State that is missing or does not
// parse is left alone. Without "--user-data-dir" nothing is rewritten: the default data
// directory lies under a home this program cannot know.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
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

// The value of "--NAME=value" among the arguments (the first one), or of "--NAME value".
std::optional<std::string> switchValue(const std::vector<std::string>& arguments, const std::string& name) {
    const std::string prefix = "--" + name + "=";
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (arguments[i].starts_with(prefix)) return arguments[i].substr(prefix.size());
        if (arguments[i] == "--" + name && i + 1 < arguments.size()) return arguments[i + 1];
    }
    return std::nullopt;
}

enum class Moment { start, quit };

void rewriteLocalState(const std::vector<std::string>& arguments, Moment moment) {
    const auto directory = switchValue(arguments, "user-data-dir");
    if (!directory) return;
    const Path path = Path(*directory) / "Local State";
    core::Json state;
    try {
        const auto bytes = platform::sim::readWhole(path);
        if (!bytes) return;
        state = core::parseJson(*bytes);
    } catch (const std::exception&) {
        return;
    }
    if (!state.is_object()) return;

    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now).count();
    core::Json& stability = state["user_experience_metrics"]["stability"];
    if (!stability.is_object()) stability = core::Json::object();
    stability["browser_last_live_timestamp"] = std::to_string(micros);
    stability["exited_cleanly"] = moment == Moment::quit;
    if (moment == Moment::quit) {
        core::Json& profile = state["profile"];
        if (!profile.is_object()) profile = core::Json::object();
        std::string shown = "Default";
        if (const auto folder = switchValue(arguments, "profile-directory")) shown = *folder;
        else if (profile.contains("last_used") && profile["last_used"].is_string()) shown = profile["last_used"].get<std::string>();
        profile["last_used"] = shown;
        profile["last_active_profiles"] = core::Json::array({shown});
        if (profile.contains("info_cache") && profile["info_cache"].is_object() && profile["info_cache"].contains(shown) &&
            profile["info_cache"][shown].is_object())
            profile["info_cache"][shown]["active_time"] = static_cast<double>(micros) / 1e6;
        state["was"]["restarted"] = false;
    }

    const Path written = Path(path.string() + ".sim-chrome");
    {
        std::ofstream out(written, std::ios::binary | std::ios::trunc);
        out << core::serialize(state);
        if (!out) return;
    }
    std::error_code error;
    std::filesystem::permissions(written, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::replace, error);
    std::filesystem::rename(written, path, error);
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

    const std::vector<std::string> given(argv + 1, argv + argc);
    // Rewritten before the start is logged, so that whoever waits for the start (the simulated
    // open) finds the rewrite done.
    rewriteLocalState(given, Moment::start);
    core::Json arguments = core::Json::array();
    for (const std::string& argument : given) arguments.push_back(argument);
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
        rewriteLocalState(given, Moment::quit);
        log(*root, {{"event", "quit"}});
        return 0;
    }
}
