#pragma once
// FlowMac: a whole Mac for in-process flow tests, on which the agent's commands run as they do
// in a real process, end to end.
//
// What lasts for the whole test (the machine):
//   - the folders of a TestMac: a temporary home, system root and temporary directory; the real
//     file system behind its FaultyFiles (fault injection works across commands), its FakeClock
//     and its ScriptedTerminal (every line any command printed, in order);
//   - the HTTPS test panel (panel::TestPanel: real TLS on a random loopback port, its own CA),
//     which scripts the plan, bundles, restart readiness and failures and records every request;
//   - with `simulatedChrome` (the default): a simulated Mac laid out under the system root
//     (sim Chrome, sim open, sim launchctl, a signed "Google Chrome.app"). Chrome instances are
//     real processes; every one started during the test is killed and reaped at the end.
//     Without it: TestMac's fakes (FakeRunningApplications, FakeProcessTable, FakeCodeSigning
//     accepting Chrome, and a RecordingChildProcess whose "/usr/bin/open" starts a fake Chrome);
//   - the keychain: with `simKeychain` (the default) the file-backed SimKeychain under the home,
//     otherwise TestMac's MemoryKeychain.
//
// What belongs to one agent process (made by context() or run(), dropped by endProcess()):
//   the Context with its process-wide values and run lock, and the services that hold state of
//   their own process: the panel client (CurlClient trusting the panel's CA), SimKeychain (its
//   user-interaction switch starts on), SimCodeSigning, SimRunningApplications, the real
//   process table and spawn. A MemoryKeychain is the store itself; endProcess() switches its
//   user interaction back on, as a new process would find it.
//
// Waits: every wait of the agent goes through the FakeClock. The poll interval is shortened
// (each fake poll also yields a few real milliseconds), so a deadline of the agent costs a
// bounded, small amount of real time while real processes start and quit. Helpers that wait
// for a real process to appear poll a bounded number of times and fail the test otherwise.
//
// Not thread-safe; one FlowMac per test.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/context.hpp"
#include "core/json.hpp"
#include "test_panel/test_panel.hpp"
#include "testing/test_context.hpp"

namespace vorrel::platform::sim {
class SimulatedMac;
}

namespace vorrel::flows {

using core::Json;
using core::Path;

struct FlowOptions {
    bool simulatedChrome = true;
    bool simKeychain = true;
};

// The limits every new agent process gets: a short poll interval (fake time), the production
// deadlines, request limits of a few real seconds.
core::Limits flowLimits();

// A Chrome profile folder and its display name, as "Local State" lists it.
struct ChromeProfile {
    std::string folder;       // "Default", "Profile 1", …
    std::string name;         // display name
    Json preferences = nullptr;  // its "Preferences"; null: the real Chromium file of the shared fixtures
};

class FlowMac {
public:
    static constexpr const char* kToken = "flow-token";
    static constexpr const char* kBundlePassword = "bundle-pass";

    explicit FlowMac(FlowOptions options = {});
    ~FlowMac();
    FlowMac(const FlowMac&) = delete;
    FlowMac& operator=(const FlowMac&) = delete;

    // --- the machine ------------------------------------------------------------------------
    testing::TestMac mac;
    panel::TestPanel panel;
    const FlowOptions options;
    // Given to every process made from now on; a test may shorten a deadline, e.g. quitDeadline
    // for a Chrome that ignores the request to quit.
    core::Limits limits = flowLimits();
    // When set, each new process sees its keychain through the Keychain this returns (made over
    // the process's own one), e.g. one that injects faults.
    std::function<std::unique_ptr<platform::Keychain>(platform::Keychain&)> wrapKeychain;

    const Path& home() const { return mac.home; }
    const Path& systemRoot() const { return mac.systemRoot; }
    Path chromeRoot() const;   // Chrome's default data directory
    Path support() const;      // the agent's support directory
    Path configURL() const;
    Path isolatedRoot() const;  // where separated data directories live
    platform::fake::ScriptedTerminal& terminal() { return mac.terminal; }
    platform::fake::FakeClock& clock() { return mac.clock; }
    platform::fake::FaultyFiles& files() { return mac.files; }

    // --- agent processes --------------------------------------------------------------------
    // The current process's context, made at the first call after endProcess().
    core::Context& context();
    // The current process ends: its context, run lock and per-process services are dropped.
    void endProcess();
    // Runs one command in a new process, exactly as main() would ("check", "sync", "setup",
    // "open-profile ID" as {"open-profile", id}, …). Returns the exit status; the failure line,
    // if any, is on the terminal. The process stays current until the next endProcess()/run(),
    // so that tests can look at its context afterwards.
    int run(const std::vector<std::string>& command);
    int run(const std::string& command) { return run(std::vector<std::string>{command}); }

    // --- Chrome's files ---------------------------------------------------------------------
    // Writes `chromeRoot`/"Local State" listing the profiles (in this order) and each profile's
    // "Preferences". Replaces an earlier "Local State".
    void addChromeProfiles(const std::vector<ChromeProfile>& profiles);
    // A profile's "Preferences" in the shared data directory, or in the separated one of
    // `profileId`.
    Path preferencesPath(const std::string& folder, const std::optional<std::string>& profileId = std::nullopt) const;
    std::string preferencesBytes(const std::string& folder, const std::optional<std::string>& profileId = std::nullopt) const;
    Json preferences(const std::string& folder, const std::optional<std::string>& profileId = std::nullopt) const;
    void writePreferences(const std::string& folder, const Json& content,
                          const std::optional<std::string>& profileId = std::nullopt);
    // The real Chromium "Preferences" of the shared fixtures, as bytes.
    static std::string fixturePreferences();

    // --- the pairing ------------------------------------------------------------------------
    // Writes the record a finished pairing leaves (token, mapping panel id → folder, agentId,
    // plus `extra` members) and has the panel accept the token. Returns the record written.
    Json writePairedRecord(const Json& mapping, const Json& extra = Json::object());
    Json record() const;
    void writeRecord(const Json& record);

    // --- the panel's plan -------------------------------------------------------------------
    // A certificate the panel issues for `certificateId` ("Holder <certificateId>" unless given)
    // and serves as the bundle of (profileId, certificateId); returns the plan assignment
    // {"profile_id","certificate_id","fingerprint"}.
    Json assign(const std::string& profileId, const std::string& certificateId, const std::string& subjectCN = "");
    // A release entry for a certificate the panel issued.
    Json releaseOf(const std::string& profileId, const std::string& certificateId,
                   const std::string& releaseToken = "release-token");
    void setPlan(const Json& assignments, const Json& releases = Json::array());
    // The fingerprint of a certificate the panel issued.
    std::string fingerprintOf(const std::string& certificateId) const;
    // The bodies of every "/report", as {profileId, state, detailCode} triples in order.
    std::vector<std::vector<Json>> reports() const;

    // --- Chrome -----------------------------------------------------------------------------
    // Starts one Chrome instance as a user would, on the default data directory or on
    // `dataDirectory` (with "--user-data-dir=" and, when given, "--profile-directory="), and
    // waits until it is listed as running. Returns its pid.
    std::int32_t startChrome(const std::optional<Path>& dataDirectory = std::nullopt,
                             const std::optional<std::string>& profileDirectory = std::nullopt);
    // The same with Chrome's own arguments as given (an empty one makes an instance whose
    // arguments cannot be read).
    std::int32_t startChromeWith(const std::vector<std::string>& arguments);
    // Sim only: the user quits one instance; returns once it is no longer listed.
    void quitChrome(std::int32_t pid);
    // The pids of the running Chrome instances.
    std::vector<std::int32_t> chromeInstances();
    // The arguments (program path excluded) of each running instance, by pid order of start.
    std::vector<std::vector<std::string>> chromeCommandLines();
    // Sim: every start/quit event of the simulated Chrome, oldest first. Fake: one
    // {"event":"start","pid","arguments":[…]} per instance started (the quits are in
    // mac.fakeApplications().terminated).
    std::vector<Json> chromeEvents() const;
    // The arguments of each start, oldest first.
    std::vector<std::vector<std::string>> chromeStarts() const;
    // Sim only: the simulated Chrome ignores requests to quit while on.
    void setChromeIgnoresQuit(bool ignore);

    // --- the keychain -----------------------------------------------------------------------
    // The fingerprints of the identities in the keychain, in its order (read outside any agent
    // process).
    std::vector<std::string> keychainFingerprints();

private:
    struct Process;
    platform::Keychain& processKeychain(Process& process);
    int openFake(const std::vector<std::string>& arguments);

    std::unique_ptr<platform::sim::SimulatedMac> simulated_;
    std::unique_ptr<Process> process_;
    std::vector<Json> fakeEvents_;
    std::int32_t nextFakePid_ = 7000;
};

}  // namespace vorrel::flows
