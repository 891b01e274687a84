#include "flow_fixture.hpp"

#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "app/commands.hpp"
#include "chrome/chrome_component.hpp"
#include "core/entry.hpp"
#include "core/record.hpp"
#include "panel/curl_client.hpp"
#include "platform/sim/applications/sim_bundles.hpp"
#include "platform/sim/applications/sim_mac.hpp"
#include "platform/sim/sim_system.hpp"
#include "testing/pki.hpp"

namespace vorrel::flows {

namespace {

const char* const kChromeExecutable = "/Applications/Google Chrome.app/Contents/MacOS/Google Chrome";

// A real process needs real time to start: a bounded number of short looks.
template <typename Condition>
bool eventually(Condition condition, int looks = 2500) {
    for (int i = 0; i < looks; ++i) {
        if (condition()) return true;
        ::usleep(2000);
    }
    return condition();
}

}  // namespace

core::Limits flowLimits() {
    core::Limits limits;
    limits.requestTimeout = std::chrono::seconds(5);
    limits.requestWait = std::chrono::seconds(6);
    limits.poll = std::chrono::milliseconds(10);
    return limits;
}

// The services that live as long as one agent process.
struct FlowMac::Process {
    std::unique_ptr<panel::CurlClient> client;
    // The simulated Mac's services, as the agent composes them (over the test's files).
    std::unique_ptr<platform::sim::SimServices> simulated;
    std::unique_ptr<platform::Keychain> wrappedKeychain;  // made by wrapKeychain
    std::unique_ptr<core::Context> context;
};

FlowMac::FlowMac(FlowOptions flowOptions) : options(flowOptions) {
    // The agent's own executable must be a file: code signing reads it for the agent's own
    // signing information and setup copies it.
    std::filesystem::create_directories(mac.executable.parent_path());
    testing::writeFile(mac.executable, "vorrel-certificates (flow test build)\n");
    if (options.simulatedChrome) {
        simulated_ = std::make_unique<platform::sim::SimulatedMac>(mac.systemRoot);
    } else {
        mac.recordedChildren().handler = [this](const Path& program, const std::vector<std::string>& arguments) {
            if (program != mac.systemRoot / "usr/bin/open") return 127;
            return openFake(arguments);
        };
    }
    panel.acceptToken(kToken);
    // A slow answer takes its time on the agent's clock (panel.setClockDelay).
    panel.useClock([this](std::chrono::milliseconds delay) { mac.clock.advance(delay); });
}

FlowMac::~FlowMac() {
    process_.reset();
    simulated_.reset();  // kills and reaps every simulated Chrome of the test
}

Path FlowMac::chromeRoot() const { return mac.home / core::kChromeFolder; }
Path FlowMac::support() const { return mac.home / core::kSupportFolder; }
Path FlowMac::configURL() const { return support() / "config.json"; }
Path FlowMac::isolatedRoot() const { return support() / "Chrome Profiles"; }

platform::Keychain& FlowMac::processKeychain(Process& process) {
    if (!options.simKeychain) return *mac.keychain;
    return process.simulated->keychain;
}

core::Context& FlowMac::context() {
    if (process_) return *process_->context;
    auto process = std::make_unique<Process>();
    process->client = panel.clientFor(limits);
    if (options.simKeychain || options.simulatedChrome)
        process->simulated = std::make_unique<platform::sim::SimServices>(mac.files, mac.home, mac.systemRoot, mac.executable);

    platform::Keychain* keychainSeen = &processKeychain(*process);
    if (wrapKeychain) {
        process->wrappedKeychain = wrapKeychain(*keychainSeen);
        keychainSeen = process->wrappedKeychain.get();
    }
    platform::Keychain& keychain = *keychainSeen;
    platform::RunningApplications* applications = mac.applications.get();
    platform::ChildProcess* children = mac.children.get();
    platform::ProcessTable* processes = mac.processes.get();
    platform::CodeSigning* codeSigning = mac.codeSigning.get();
    if (options.simulatedChrome) {
        applications = &process->simulated->applications;
        children = &process->simulated->children;
        processes = &process->simulated->processes;
        codeSigning = &process->simulated->codeSigning;
    }
    platform::Services services{mac.files, *children,    *processes,   *applications,
                                keychain,  *codeSigning, mac.terminal, mac.clock};
    process->context = std::make_unique<core::Context>(services, *process->client, mac.home, mac.systemRoot,
                                                       mac.executable, mac.temporary, mac.userId, limits);
    process->context->server = panel.url();
    process_ = std::move(process);
    return *process_->context;
}

void FlowMac::endProcess() {
    if (!process_) return;
    process_.reset();
    // A new process finds keychain dialogs allowed again; the in-memory store outlives processes.
    if (!options.simKeychain) mac.keychain->setUserInteractionAllowed(true);
}

int FlowMac::run(const std::vector<std::string>& command) {
    endProcess();
    std::vector<std::string> arguments{mac.executable.string()};
    arguments.insert(arguments.end(), command.begin(), command.end());
    return core::run(context(), arguments, app::agentCommands());
}

// --- Chrome's files --------------------------------------------------------------------------

void FlowMac::addChromeProfiles(const std::vector<ChromeProfile>& profiles) {
    Json cache = Json::object();
    Json order = Json::array();
    for (const ChromeProfile& profile : profiles) {
        cache[profile.folder] = {{"name", profile.name}, {"is_using_default_name", false}, {"active_time", 1797900192.327787}};
        order.push_back(profile.folder);
        const Path file = preferencesPath(profile.folder);
        std::filesystem::create_directories(file.parent_path());
        testing::writeFile(file, profile.preferences.is_null() ? fixturePreferences() : core::serialize(profile.preferences));
    }
    const Json localState = {{"profile", {{"info_cache", cache}, {"profiles_order", order}, {"last_used", "Default"}}}};
    std::filesystem::create_directories(chromeRoot());
    testing::writeFile(chromeRoot() / chrome::kLocalState, core::serialize(localState));
}

Path FlowMac::preferencesPath(const std::string& folder, const std::optional<std::string>& profileId) const {
    const Path base = profileId ? isolatedRoot() / *profileId : chromeRoot();
    return base / folder / chrome::kPreferences;
}

std::string FlowMac::preferencesBytes(const std::string& folder, const std::optional<std::string>& profileId) const {
    return testing::readFile(preferencesPath(folder, profileId));
}

Json FlowMac::preferences(const std::string& folder, const std::optional<std::string>& profileId) const {
    return core::parseJson(preferencesBytes(folder, profileId));
}

void FlowMac::writePreferences(const std::string& folder, const Json& content, const std::optional<std::string>& profileId) {
    const Path file = preferencesPath(folder, profileId);
    std::filesystem::create_directories(file.parent_path());
    testing::writeFile(file, core::serialize(content));
}

std::string FlowMac::fixturePreferences() {
    return testing::readFile(testing::fixtures() / "chromium-156" / "Default" / chrome::kPreferences);
}

// --- the pairing -----------------------------------------------------------------------------

Json FlowMac::writePairedRecord(const Json& mapping, const Json& extra) {
    Json record = {{"token", kToken}, {"mapping", mapping}, {"agentId", "agent-1"}};
    for (const auto& [key, value] : extra.items()) record[key] = value;
    writeRecord(record);
    panel.acceptToken(kToken);
    return record;
}

Json FlowMac::record() const {
    return core::object(core::parseJson(testing::readFile(configURL())));
}

void FlowMac::writeRecord(const Json& record) {
    platform::posix::PosixFiles files;
    core::writeObject(files, record, configURL());
}

// --- the panel's plan ------------------------------------------------------------------------

Json FlowMac::assign(const std::string& profileId, const std::string& certificateId, const std::string& subjectCN) {
    const auto identity = panel.issueCertificate(certificateId, subjectCN.empty() ? "Holder " + certificateId : subjectCN);
    panel.setBundle(profileId, certificateId, identity, kBundlePassword);
    return Json{{"profile_id", profileId}, {"certificate_id", certificateId}, {"fingerprint", identity.fingerprint}};
}

Json FlowMac::releaseOf(const std::string& profileId, const std::string& certificateId, const std::string& releaseToken) {
    const auto identity = panel.certificate(certificateId);
    if (!identity) throw std::invalid_argument("no certificate issued for " + certificateId);
    return Json{{"profile_id", profileId},
                {"certificate_id", certificateId},
                {"fingerprint", identity->fingerprint},
                {"release_token", releaseToken},
                {"subject_cn", identity->subjectCN},
                {"issuer_cn", identity->issuerCN}};
}

void FlowMac::setPlan(const Json& assignments, const Json& releases) {
    panel.setPlan(Json{{"assignments", assignments}, {"releases", releases}});
}

std::string FlowMac::fingerprintOf(const std::string& certificateId) const {
    const auto identity = panel.certificate(certificateId);
    if (!identity) throw std::invalid_argument("no certificate issued for " + certificateId);
    return identity->fingerprint;
}

std::vector<std::vector<Json>> FlowMac::reports() const {
    std::vector<std::vector<Json>> all;
    for (const Json& body : panel.bodies("/report"))
        all.push_back({body.value("profileId", Json()), body.value("state", Json()), body.value("detailCode", Json())});
    return all;
}

// --- Chrome ----------------------------------------------------------------------------------

std::int32_t FlowMac::startChrome(const std::optional<Path>& dataDirectory,
                                  const std::optional<std::string>& profileDirectory) {
    std::vector<std::string> chromeArguments;
    if (dataDirectory) chromeArguments.push_back("--user-data-dir=" + dataDirectory->string());
    if (profileDirectory) chromeArguments.push_back("--profile-directory=" + *profileDirectory);
    return startChromeWith(chromeArguments);
}

std::int32_t FlowMac::startChromeWith(const std::vector<std::string>& chromeArguments) {
    std::vector<std::string> arguments{"-n", "-a", chrome::kChromeOpenName, "--args"};
    arguments.insert(arguments.end(), chromeArguments.begin(), chromeArguments.end());
    if (!options.simulatedChrome) return openFake(arguments) == 0 ? nextFakePid_ - 1 : 0;

    const std::size_t before = platform::sim::simulatedChromeStarts(mac.systemRoot).size();
    platform::posix::SpawnedProcess children;
    if (children.run(mac.systemRoot / "usr/bin/open", arguments) != 0) throw std::runtime_error("sim open failed");
    std::int32_t pid = 0;
    platform::sim::SimRunningApplications applications(mac.systemRoot);
    const bool up = eventually([&] {
        const auto starts = platform::sim::simulatedChromeStarts(mac.systemRoot);
        if (starts.size() <= before) return false;
        pid = starts.back();
        for (const auto& running : applications.withBundleIdentifier(chrome::kChromeBundleIdentifier))
            if (running.pid == pid) return true;
        return false;
    });
    if (!up) throw std::runtime_error("the simulated Chrome did not start");
    return pid;
}

void FlowMac::quitChrome(std::int32_t pid) {
    if (!options.simulatedChrome) throw std::logic_error("only the simulated Chrome is quit as a user would");
    platform::sim::SimRunningApplications applications(mac.systemRoot);
    applications.terminate({pid});
    const bool gone = eventually([&] {
        const auto running = chromeInstances();
        return std::find(running.begin(), running.end(), pid) == running.end();
    });
    if (!gone) throw std::runtime_error("the simulated Chrome did not quit");
}

std::vector<std::int32_t> FlowMac::chromeInstances() {
    std::vector<platform::RunningApplication> running;
    if (options.simulatedChrome) {
        platform::sim::SimRunningApplications applications(mac.systemRoot);
        running = applications.withBundleIdentifier(chrome::kChromeBundleIdentifier);
    } else {
        running = mac.applications->withBundleIdentifier(chrome::kChromeBundleIdentifier);
    }
    std::vector<std::int32_t> pids;
    for (const auto& instance : running) pids.push_back(instance.pid);
    return pids;
}

std::vector<std::vector<std::string>> FlowMac::chromeCommandLines() {
    std::vector<std::vector<std::string>> lines;
    const auto pids = chromeInstances();
    for (const Json& event : chromeEvents()) {
        if (event.value("event", "") != "start") continue;
        const auto pid = event.value("pid", 0);
        if (std::find(pids.begin(), pids.end(), pid) != pids.end())
            lines.push_back(event.value("arguments", std::vector<std::string>{}));
    }
    return lines;
}

std::vector<Json> FlowMac::chromeEvents() const {
    if (!options.simulatedChrome) return fakeEvents_;
    return platform::sim::simulatedChromeEvents(mac.systemRoot);
}

std::vector<std::vector<std::string>> FlowMac::chromeStarts() const {
    std::vector<std::vector<std::string>> starts;
    for (const Json& event : chromeEvents())
        if (event.value("event", "") == "start") starts.push_back(event.value("arguments", std::vector<std::string>{}));
    return starts;
}

void FlowMac::setChromeIgnoresQuit(bool ignore) {
    if (!options.simulatedChrome) throw std::logic_error("only the simulated Chrome has knobs");
    if (ignore)
        platform::sim::setKnob(mac.systemRoot, platform::sim::kChromeIgnoreQuitKnob);
    else
        platform::sim::clearKnob(mac.systemRoot, platform::sim::kChromeIgnoreQuitKnob);
}

// The fake "/usr/bin/open": "-a NAME" without "-n" only brings a running Chrome forward;
// otherwise one more instance runs with the arguments after "--args".
int FlowMac::openFake(const std::vector<std::string>& arguments) {
    const auto args = std::find(arguments.begin(), arguments.end(), "--args");
    const bool newInstance = std::find(arguments.begin(), args, "-n") != args;
    auto& fakes = mac.fakeApplications();
    if (!newInstance && !fakes.withBundleIdentifier(chrome::kChromeBundleIdentifier).empty()) return 0;
    const std::vector<std::string> passed(args == arguments.end() ? arguments.end() : args + 1, arguments.end());
    const std::int32_t pid = nextFakePid_++;
    std::vector<std::string> commandLine{kChromeExecutable};
    commandLine.insert(commandLine.end(), passed.begin(), passed.end());
    mac.fakeProcesses().setArguments(pid, commandLine);
    fakes.running.emplace_back(pid, chrome::kChromeBundleIdentifier);
    fakeEvents_.push_back(Json{{"event", "start"}, {"pid", pid}, {"arguments", passed}});
    return 0;
}

// --- the keychain ----------------------------------------------------------------------------

std::vector<std::string> FlowMac::keychainFingerprints() {
    std::unique_ptr<platform::sim::SimKeychain> sim;
    platform::posix::PosixFiles files;
    platform::Keychain* keychain = mac.keychain.get();
    if (options.simKeychain) {
        sim = std::make_unique<platform::sim::SimKeychain>(files, mac.home);
        keychain = sim.get();
    }
    std::vector<platform::IdentityRef> identities;
    std::vector<std::string> fingerprints;
    if (keychain->copyIdentities(identities) != platform::kStatusSuccess) return fingerprints;
    for (const auto& identity : identities) {
        platform::CertificateRef certificate;
        if (keychain->copyCertificate(identity, certificate) != platform::kStatusSuccess) continue;
        fingerprints.push_back(testing::sha256Hex(keychain->certificateData(certificate)));
    }
    return fingerprints;
}

}  // namespace vorrel::flows
