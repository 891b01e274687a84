#pragma once
// What the simulated Mac's programs and the running-application stand-in share: where the
// system root is, how an application bundle names its main executable, and the JSON-lines logs
// through which tests and the demo watch the simulated programs.
//
// These are development stand-ins for macOS services. They read and write the system root with
// the standard library directly; the agent itself never calls them for its own files.

#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "platform/files.hpp"

namespace vorrel::platform::sim {

// Files under the system root that the simulated programs write and the knobs they obey.
inline constexpr const char* kApplicationsFolder = "Applications";
inline constexpr const char* kChromeLog = "var/log/sim-chrome.jsonl";
inline constexpr const char* kOpenLog = "var/log/open.jsonl";
inline constexpr const char* kLaunchctlLog = "var/log/launchctl.jsonl";
inline constexpr const char* kActivationsLog = "var/log/activations.jsonl";
inline constexpr const char* kLaunchdDatabase = "var/db/launchd.json";
inline constexpr const char* kLaunchdLock = "var/db/launchd.lock";
// Present: "bootstrap" exits with status 5.
inline constexpr const char* kLaunchctlFailKnob = "etc/sim/launchctl-fail";
// Holds a decimal number N: after a "bootout", the next N "bootstrap" calls of that label exit
// with status 5, as macOS's bootstrap does for some seconds while launchd is still letting the
// service go (counted in calls, not seconds: the agent waits on its own Clock, not on ours).
inline constexpr const char* kLaunchctlBootoutLagKnob = "etc/sim/launchctl-bootout-lag";
// The labels still being let go and how many bootstraps each will still refuse.
inline constexpr const char* kLaunchdDraining = "var/db/launchd-draining.json";
// Present: the simulated Chrome ignores SIGTERM (it logs a "refused-quit" event instead).
inline constexpr const char* kChromeIgnoreQuitKnob = "etc/sim/chrome-ignore-quit";
// Holds a decimal number of milliseconds the simulated Chrome waits between SIGTERM and its exit.
inline constexpr const char* kChromeQuitDelayKnob = "etc/sim/chrome-quit-delay-ms";

// Info.plist key of a bundle whose main executable is a launcher: it replaces itself (exec) with
// the program at this absolute path, keeping its own path as argv[0]. The process then runs that
// program while it is still the application the launcher was started as (as macOS keeps a
// script-started application listed after its exec).
inline constexpr const char* kHandsOverToKey = "VorrelSimHandsOverTo";

// One switch per line, added to Chromium's command line by sim-chromium at each start.
inline constexpr const char* kChromiumSwitchesKnob = "etc/sim/chromium-switches";
// Chromium's standard output and error, appended by every start of sim-chromium.
inline constexpr const char* kChromiumLog = "var/log/chromium.log";

// An application bundle's main executable, from Contents/Info.plist.
struct Bundle {
    Path path;                     // ROOT/Applications/NAME.app
    std::string identifier;        // CFBundleIdentifier
    Path executable;               // Contents/MacOS/ + CFBundleExecutable
    std::optional<Path> handsOverTo;  // kHandsOverToKey, when it is an absolute path
};

// The bundle at `path`; none when its Info.plist is missing, does not parse, or lacks a string
// CFBundleIdentifier or a plain-name CFBundleExecutable.
std::optional<Bundle> readBundle(const Path& path);
// A file's bytes, none when it cannot be opened or read.
std::optional<std::string> readWhole(const Path& path);
// Every readable bundle directly under ROOT/Applications, in name order.
std::vector<Bundle> installedBundles(const Path& systemRoot);

// The system root of a program installed at ROOT/`suffix` (for example "usr/bin/open"), from
// its own executable path; none when the program does not lie at such a place.
std::optional<Path> rootOfInstalledProgram(const Path& executable, const Path& suffix);
// The system root of an application's main executable at ROOT/Applications/X.app/Contents/MacOS/E.
std::optional<Path> rootOfApplicationExecutable(const Path& executable);

// Appends one compact JSON line with a single write(2) on an O_APPEND descriptor, so lines of
// concurrent writers never interleave. Creates the log's folder. Fails with FileError.
void appendJsonLine(const Path& log, const core::Json& line);
// Every line of a JSON-lines log that parses; a missing log reads as no lines.
std::vector<core::Json> readJsonLines(const Path& log);

}  // namespace vorrel::platform::sim
