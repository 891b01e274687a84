#include "chromium_world.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "chrome/chrome_component.hpp"
#include "platform/posix/posix_system.hpp"
#include "platform/sim/applications/keychain_bridge.hpp"
#include "platform/sim/applications/sim_bundles.hpp"
#include "platform/sim/applications/sim_mac.hpp"
#include "platform/sim/applications/sim_running_applications.hpp"
#include "testing/temp_dir.hpp"

namespace vorrel::chromium_tests {

namespace {

using Clock = std::chrono::steady_clock;

template <typename Condition>
bool within(std::chrono::milliseconds limit, Condition condition) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return condition();
}

void setVariable(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

void restoreVariable(const char* name, bool had, const std::string& value) {
    if (had)
        ::setenv(name, value.c_str(), 1);
    else
        ::unsetenv(name);
}

}  // namespace

bool chromiumInstalled() { return platform::sim::chromiumInstalled(); }

// --- VirtualDisplay --------------------------------------------------------------------------

VirtualDisplay::VirtualDisplay() {
    int report[2];
    if (::pipe(report) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
        ::close(report[0]);
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, STDIN_FILENO);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        const std::string fd = std::to_string(report[1]);
        ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x800x24", "-nolisten", "tcp",
                 "-noreset", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(report[1]);
    // Xvfb writes the display number it took once it accepts connections.
    std::string number;
    char c = 0;
    while (::read(report[0], &c, 1) == 1 && c != '\n') number.push_back(c);
    ::close(report[0]);
    if (number.empty()) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        throw std::runtime_error("Xvfb did not start (Debian package xvfb)");
    }
    name_ = ":" + number;
}

VirtualDisplay::~VirtualDisplay() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
}

// --- ChromiumWorld ---------------------------------------------------------------------------

ChromiumWorld::ChromiumWorld() {
    platform::sim::layOutSimulatedMac(flow.systemRoot(), platform::sim::ChromeProgram::chromium);
    testing::writeFile(flow.systemRoot() / platform::sim::kChromiumSwitchesKnob,
                       "--host-resolver-rules=" + gateway.resolverRules() + "\n");

    if (const char* home = std::getenv("HOME")) {
        hadHome_ = true;
        savedHome_ = home;
    }
    if (const char* value = std::getenv("DISPLAY")) {
        hadDisplay_ = true;
        savedDisplay_ = value;
    }
    setVariable("HOME", flow.home().string());
    setVariable("DISPLAY", display.name());
    platform::sim::addNssTrustAnchor(flow.home(), "Vorrel Test Gateway CA", gateway.caFile());

    // Real seconds for Chromium cost polls of the fake clock: room for some thousands of them.
    flow.limits.poll = std::chrono::milliseconds(10);
    flow.limits.quitDeadline = std::chrono::seconds(120);
    flow.limits.reopenDeadline = std::chrono::seconds(120);
    flow.limits.launchDeadline = std::chrono::seconds(120);
}

ChromiumWorld::~ChromiumWorld() {
    flow.endProcess();
    platform::sim::stopSimulatedApplications(flow.systemRoot());
    restoreVariable("HOME", hadHome_, savedHome_);
    restoreVariable("DISPLAY", hadDisplay_, savedDisplay_);
}

std::string ChromiumWorld::identityUrl(const std::string& path) {
    return TestGateway::url(test_gateway::kIdentityHost, path);
}
std::string ChromiumWorld::identificationUrl(const std::string& path) {
    return TestGateway::url(test_gateway::kIdentificationHost, path);
}

int ChromiumWorld::open(const std::vector<std::string>& arguments, bool newInstance) {
    std::vector<std::string> words;
    if (newInstance) words.push_back("-n");
    words.insert(words.end(), {"-a", chrome::kChromeOpenName, "--args"});
    words.insert(words.end(), arguments.begin(), arguments.end());
    platform::posix::SpawnedProcess children;
    return children.run(flow.systemRoot() / "usr/bin/open", words);
}

std::vector<std::string> ChromiumWorld::commandLineOf(std::int32_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::vector<std::string> arguments;
    std::string argument;
    while (std::getline(in, argument, '\0')) arguments.push_back(argument);
    return arguments;
}

std::optional<std::int32_t> ChromiumWorld::instanceOn(const Path& dataDirectory) {
    const std::string wanted = "--user-data-dir=" + dataDirectory.string();
    for (const std::int32_t pid : instances()) {
        const auto arguments = commandLineOf(pid);
        // Chromium takes the last switch of a name, the agent the first: the launcher adds its
        // default only when the arguments name none, so there is one.
        if (std::count(arguments.begin(), arguments.end(), wanted) == 1) return pid;
    }
    return std::nullopt;
}

std::optional<std::int32_t> ChromiumWorld::awaitInstanceOn(const Path& dataDirectory) {
    std::optional<std::int32_t> pid;
    within(kPatience, [&] { return (pid = instanceOn(dataDirectory)).has_value(); });
    return pid;
}

std::int32_t ChromiumWorld::startChromium(const std::string& profileDirectory, const std::vector<std::string>& urls,
                                          const std::optional<Path>& dataDirectory) {
    const Path directory = dataDirectory.value_or(flow.chromeRoot());
    std::vector<std::string> arguments{"--user-data-dir=" + directory.string(), "--profile-directory=" + profileDirectory};
    if (!dataDirectory) arguments.erase(arguments.begin());  // Chrome's default data directory
    arguments.insert(arguments.end(), urls.begin(), urls.end());
    if (open(arguments) != 0) throw std::runtime_error("open failed");
    const auto pid = awaitInstanceOn(directory);
    if (!pid) throw std::runtime_error("Chromium did not start on " + directory.string());
    return *pid;
}

void ChromiumWorld::openInRunning(const std::string& profileDirectory, const std::vector<std::string>& urls,
                                  const std::optional<Path>& dataDirectory) {
    // A second Chromium on the same data directory hands its arguments to the running one and ends.
    std::vector<std::string> arguments{"--profile-directory=" + profileDirectory};
    if (dataDirectory) arguments.insert(arguments.begin(), "--user-data-dir=" + dataDirectory->string());
    arguments.insert(arguments.end(), urls.begin(), urls.end());
    const auto before = instances();
    if (open(arguments) != 0) throw std::runtime_error("open failed");
    // It is listed for the moment it runs; it is gone once it has handed over.
    const auto starts = [&] { return platform::sim::simulatedChromeStarts(flow.systemRoot()); };
    const std::int32_t handing = starts().empty() ? 0 : starts().back();
    within(kPatience, [&] {
        const auto now = instances();
        return std::find(now.begin(), now.end(), handing) == now.end() || now.size() == before.size();
    });
}

void ChromiumWorld::quitChromium() {
    platform::sim::SimRunningApplications applications(flow.systemRoot());
    for (const auto& instance : applications.withBundleIdentifier(chrome::kChromeBundleIdentifier))
        applications.terminate(instance);
    if (!within(kPatience, [&] { return instances().empty(); })) throw std::runtime_error("Chromium did not quit");
}

std::optional<Visit> ChromiumWorld::nextVisit(const std::string& host, const std::string& path, std::size_t after) {
    std::optional<Visit> visit;
    const bool arrived = within(kPatience, [&] {
        const auto visits = gateway.visitsTo(host, path);
        if (visits.size() <= after) return false;
        visit = visits[after];
        return true;
    });
    if (!arrived) ADD_FAILURE() << "no visit of https://" << host << path << " within " << kPatience.count() << " s";
    return visit;
}

bool ChromiumWorld::noCertificateSent(const std::string& path) {
    const bool sent = within(kQuietPeriod, [&] {
        const auto visits = gateway.visits();
        return std::any_of(visits.begin(), visits.end(),
                           [&](const Visit& visit) { return visit.path == path && visit.fingerprint.has_value(); });
    });
    return !sent;
}

void ChromiumWorld::awaitSessionRecorded(const Path& profile, const std::string& url) {
    const bool recorded = within(kPatience, [&] {
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(profile / "Sessions", error)) {
            std::ifstream in(entry.path(), std::ios::binary);
            const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (bytes.find(url) != std::string::npos) return true;
        }
        return false;
    });
    if (!recorded) ADD_FAILURE() << url << " not in the session of " << profile << " within " << kPatience.count() << " s";
}

bool ChromiumWorld::awaitRewritten(const Path& file, const std::string& bytes) {
    return within(kPatience, [&] {
        std::ifstream in(file, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()) != bytes;
    });
}

std::vector<std::string> ChromiumWorld::nssBridgedFingerprints() {
    std::vector<std::string> found;
    const std::string prefix = platform::sim::kBridgedNicknamePrefix;
    for (const auto& nickname : platform::sim::nssNicknames(flow.home()))
        if (nickname.rfind(prefix, 0) == 0) found.push_back(nickname.substr(prefix.size()));
    return found;
}

std::vector<Json> ChromiumWorld::bridgeEvents() const {
    std::vector<Json> found;
    for (const Json& event : flow.chromeEvents())
        if (event.value("event", "") == "keychain-bridge") found.push_back(event);
    return found;
}

}  // namespace vorrel::chromium_tests
