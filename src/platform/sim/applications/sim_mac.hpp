#pragma once
// The simulated Mac: one system-root layout for tests, the demo and anyone checking the agent
// from outside (scripts/sim-mac ROOT runs the same code).
//
//   ROOT/Applications/Google Chrome.app/Contents/Info.plist      com.google.Chrome, "Google Chrome"
//   ROOT/Applications/Google Chrome.app/Contents/MacOS/Google Chrome   the sim-chrome program
//   ROOT/Applications/Google Chrome.app/Contents/_CodeSignature/vorrel-signature.json
//   ROOT/usr/bin/open        the sim-open program
//   ROOT/bin/launchctl       the sim-launchctl program
//   ROOT/var/log, ROOT/var/db, ROOT/etc/sim   logs, launchd's database and knobs (sim_bundles.hpp)
//   ROOT/System/Library/CoreServices/SystemVersion.plist   the macOS version (13.6 unless chosen)

#include <cstdint>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "platform/files.hpp"

namespace vorrel::platform::sim {

// The folder in which the build placed sim-chrome, sim-chromium, sim-open and sim-launchctl.
Path builtPrograms();

// Which program is Chrome's main executable.
enum class ChromeProgram {
    simulated,  // sim-chrome, the project's own small program
    // sim-chromium, a launcher that hands over to Debian's Chromium (kDebianChromium) by exec;
    // the Info.plist names that program under kHandsOverToKey. See sim_chromium_main.cpp.
    chromium,
};
inline constexpr const char* kDebianChromium = "/usr/lib/chromium/chromium";

// True when Debian's Chromium is installed (kDebianChromium is an executable file).
bool chromiumInstalled();

// The macOS version a simulated Mac has unless another is chosen.
inline constexpr const char* kDefaultSimulatedMacos = "13.6";
// Makes the simulated Mac at `root` the given macOS version ("15.1"): its SystemVersion.plist,
// read by the agent and the keychain stand-in. Fails with std::invalid_argument for a text
// that is no version, or a file error.
void setSimulatedMacosVersion(const Path& root, const std::string& version);

// Lays out (or refreshes) the system root `root` with the programs found in `programs`; a root
// without a macOS version gets kDefaultSimulatedMacos, one with a version keeps it.
// Programs are copied with mode 755 and replaced by rename, so a refresh works while an older
// copy runs. Fails with std::filesystem::filesystem_error, FileError or core::PlistError; with
// ChromeProgram::chromium and no Chromium installed, with std::runtime_error.
void layOutSimulatedMac(const Path& root, const Path& programs, ChromeProgram chrome = ChromeProgram::simulated);
inline void layOutSimulatedMac(const Path& root, ChromeProgram chrome = ChromeProgram::simulated) {
    layOutSimulatedMac(root, builtPrograms(), chrome);
}

// One more application under ROOT/Applications/`name`.app whose main executable `executable`
// is a copy of the simulated Chrome program, with the bundle identifier `identifier` and a
// signature manifest for `team`.
void layOutSimulatedApplication(const Path& root, const std::string& name, const std::string& identifier,
                                const std::string& executable, const std::string& team, const Path& programs);

// The events the simulated Chrome logged under `root`, oldest first:
// {"event":"start","pid":…,"arguments":[…]} (the arguments after the program path),
// {"event":"refused-quit","pid":…}, {"event":"quit","pid":…}.
std::vector<core::Json> simulatedChromeEvents(const Path& root);
// The pids of the simulated Chrome's "start" events under `root`.
std::vector<std::int32_t> simulatedChromeStarts(const Path& root);

// Creates the knob file ROOT/`knob` (a path such as kChromeIgnoreQuitKnob) with `content`.
void setKnob(const Path& root, const char* knob, const std::string& content = "");
void clearKnob(const Path& root, const char* knob);

// Makes this process the reaper of the detached programs its children start (the simulated
// `open` double-forks), so that they can be reaped by stopSimulatedApplications. Linux only;
// returns false where it is not available.
bool adoptOrphans();

// Kills (SIGKILL) every process that started from the simulated Chrome's log and still runs a
// bundle's main executable under ROOT/Applications (or the program a launcher there handed over
// to, with the launcher's path as argv[0]), then reaps those that are children of this process.
// Waits a bounded while for each to be gone.
void stopSimulatedApplications(const Path& root);

// A simulated Mac for one test: laid out at construction (and made the reaper of what its
// programs start), every simulated application started there stopped at destruction. Declare
// it after the folder that holds `root`, so that it goes first.
class SimulatedMac {
public:
    explicit SimulatedMac(Path root, const Path& programs = builtPrograms(),
                          ChromeProgram chrome = ChromeProgram::simulated);
    ~SimulatedMac();
    SimulatedMac(const SimulatedMac&) = delete;
    SimulatedMac& operator=(const SimulatedMac&) = delete;
    const Path& root() const { return root_; }

private:
    Path root_;
};

}  // namespace vorrel::platform::sim
