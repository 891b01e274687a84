#pragma once
// ChromiumWorld: a FlowMac whose "Google Chrome.app" is Debian's Chromium, run headed on an X
// display of its own (Xvfb), reaching a loopback stand-in of the two Cl@ve gateways.
//
//   - the simulated Mac is laid out with ChromeProgram::chromium: Chrome's main executable is
//     sim-chromium, which bridges the keychain stand-in's identities into $HOME/.pki/nssdb and
//     execs Chromium (src/platform/sim/applications/sim_chromium_main.cpp);
//   - the gateway (test_gateway::TestGateway) is reached through "--host-resolver-rules" in the
//     simulated Mac's chromium-switches knob, and its CA is a trust anchor of the NSS database;
//   - HOME and DISPLAY of this process are the world's, so that the agent's "open", and with it
//     Chromium, find the throwaway home and the display;
//   - the agent's deadlines are stretched: the fake clock makes them cost polls, not seconds, and
//     a real Chromium needs real seconds to start and to quit.
//
// Waits for Chromium are polls with a bounded real time (kPatience), never a fixed sleep. A test
// calls skipUnlessChromium() first: without Chromium installed it is skipped with a plain message.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "flow_fixture.hpp"
#include "test_gateway/test_gateway.hpp"

namespace vorrel::chromium_tests {

using core::Json;
using core::Path;
using flows::FlowMac;
using test_gateway::TestGateway;
using test_gateway::Visit;

// How long a wait for Chromium may take before the test fails (real time).
inline constexpr std::chrono::seconds kPatience{30};
// How long Chromium is watched for a certificate it must not present (real time).
inline constexpr std::chrono::seconds kQuietPeriod{4};

// True when Debian's Chromium can be run here.
bool chromiumInstalled();

// An X server on a display of its own, stopped at destruction.
class VirtualDisplay {
public:
    VirtualDisplay();
    ~VirtualDisplay();
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;
    const std::string& name() const { return name_; }  // ":N"

private:
    pid_t pid_ = -1;
    std::string name_;
};

class ChromiumWorld {
public:
    ChromiumWorld();
    ~ChromiumWorld();

    FlowMac flow;
    VirtualDisplay display;
    TestGateway gateway;

    // "https://<host>/<path>" for each of the two gateway hosts.
    static std::string identityUrl(const std::string& path);
    static std::string identificationUrl(const std::string& path);

    // Runs the simulated "open" as the user would ("-n" for a new instance) with `arguments`
    // after "--args"; its exit status.
    int open(const std::vector<std::string>& arguments, bool newInstance = true);
    // Starts Chromium on the default data directory (or `dataDirectory`) with `profileDirectory`
    // and `urls` and waits until its browser process is listed as Chrome. Its pid.
    std::int32_t startChromium(const std::string& profileDirectory, const std::vector<std::string>& urls,
                               const std::optional<Path>& dataDirectory = std::nullopt);
    // Opens `urls` in `profileDirectory` of the running Chromium of that data directory.
    void openInRunning(const std::string& profileDirectory, const std::vector<std::string>& urls,
                       const std::optional<Path>& dataDirectory = std::nullopt);
    // Asks every running Chrome instance to quit, as a user would, and waits until none runs.
    void quitChromium();
    // The running Chrome instances (browser processes only) and their data directories.
    std::vector<std::int32_t> instances() { return flow.chromeInstances(); }
    std::optional<std::int32_t> instanceOn(const Path& dataDirectory);
    // The browser on `dataDirectory` once it runs there (the launcher is listed as Chrome while it
    // prepares Chromium's start, before its exec): none after kPatience.
    std::optional<std::int32_t> awaitInstanceOn(const Path& dataDirectory);
    // The command line of a running process, program first.
    static std::vector<std::string> commandLineOf(std::int32_t pid);

    // Waits until the gateway has a visit of `host` and `path` after `after` visits of it; the
    // visit. Fails the test (and returns none) after kPatience.
    std::optional<Visit> nextVisit(const std::string& host, const std::string& path, std::size_t after = 0);
    std::size_t visitCount(const std::string& host, const std::string& path) const {
        return gateway.visitsTo(host, path).size();
    }
    // True when, for kQuietPeriod, no visit of `path` on either gateway host brought a certificate.
    bool noCertificateSent(const std::string& path);

    // Waits until Chromium has recorded `url` in the session files of the profile folder
    // `profile` (it saves its session some seconds after a page loads, and a quit by SIGTERM does
    // not save it again: a page loaded just before the quit is not restored). Fails the test
    // after kPatience.
    void awaitSessionRecorded(const Path& profile, const std::string& url);
    // Waits until `file` no longer holds `bytes` (Chromium rewrites its files on its own time);
    // false after kPatience.
    bool awaitRewritten(const Path& file, const std::string& bytes);

    // The fingerprints in the keychain stand-in and in Chromium's NSS database (bridged ones).
    std::vector<std::string> keychainFingerprints() { return flow.keychainFingerprints(); }
    std::vector<std::string> nssBridgedFingerprints();
    // The events sim-chromium logged for its keychain bridge, oldest first.
    std::vector<Json> bridgeEvents() const;

private:
    std::string savedHome_;
    std::string savedDisplay_;
    bool hadHome_ = false;
    bool hadDisplay_ = false;
};

}  // namespace vorrel::chromium_tests
