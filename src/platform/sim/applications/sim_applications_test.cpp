// The simulated Mac's programs run for real here: sim-open starts sim-chrome detached, the
// process table is the real one, launchctl keeps its database under the system root.

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <set>

#include "core/macos_version.hpp"
#include "core/plist.hpp"
#include "platform/fake/fake_system.hpp"
#include "platform/posix/posix_files.hpp"
#include "platform/posix/posix_system.hpp"
#include "platform/sim/applications/sim_bundles.hpp"
#include "platform/sim/applications/sim_mac.hpp"
#include "platform/sim/applications/sim_running_applications.hpp"
#include "platform/sim/keychain/sim_code_signing.hpp"
#include "testing/pki.hpp"
#include "testing/temp_dir.hpp"

namespace vorrel::platform::sim {
namespace {

using core::Json;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// Real processes need real time: a bounded number of short looks, never a long sleep.
bool eventually(const std::function<bool()>& condition, int looks = 1000) {
    for (int i = 0; i < looks; ++i) {
        if (condition()) return true;
        ::usleep(2000);
    }
    return condition();
}

bool alive(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    return close != std::string::npos && text.substr(close + 2, 1) != "Z";
}

std::vector<std::string> commandLine(pid_t pid) {
    const std::string bytes = readFile("/proc/" + std::to_string(pid) + "/cmdline");
    std::vector<std::string> arguments;
    std::string current;
    for (char c : bytes) {
        if (c == '\0') {
            arguments.push_back(current);
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    return arguments;
}

const Path kChromeBundle = "Applications/Google Chrome.app";
const Path kChromeExecutable = kChromeBundle / "Contents/MacOS/Google Chrome";

class SimMacTest : public ::testing::Test {
protected:
    TempDir folder;
    Path root = folder.path() / "system";
    SimulatedMac mac{root};
    posix::SpawnedProcess children;

    int open(const std::vector<std::string>& arguments) { return children.run(root / "usr/bin/open", arguments); }
    int launchctl(const std::vector<std::string>& arguments) { return children.run(root / "bin/launchctl", arguments); }

    // The pid of the n-th start (1-based) of the simulated Chrome, once it has logged it.
    pid_t started(std::size_t n) {
        pid_t pid = 0;
        eventually([&] {
            const auto starts = simulatedChromeStarts(root);
            if (starts.size() < n) return false;
            pid = starts[n - 1];
            return true;
        });
        return pid;
    }
    std::vector<Json> events(const std::string& kind) {
        std::vector<Json> found;
        for (const auto& event : simulatedChromeEvents(root))
            if (core::stringMember(event, "event") == kind) found.push_back(event);
        return found;
    }
};

TEST_F(SimMacTest, LayoutHasTheBundleTheProgramsAndAValidSignatureManifest) {
    const Json info = core::parsePlist(readFile(root / kChromeBundle / "Contents/Info.plist"));
    EXPECT_EQ(core::stringMember(info, "CFBundleIdentifier"), "com.google.Chrome");
    EXPECT_EQ(core::stringMember(info, "CFBundleExecutable"), "Google Chrome");
    EXPECT_EQ(core::stringMember(info, "CFBundleName"), "Google Chrome");

    const Json signature =
        core::parseJson(readFile(root / kChromeBundle / "Contents/_CodeSignature/vorrel-signature.json"));
    EXPECT_EQ(signature, (Json{{"anchor", "apple"},
                               {"identifier", "com.google.Chrome"},
                               {"team", "EQHXZ8M8AV"},
                               {"executable", "Contents/MacOS/Google Chrome"},
                               {"digest", testing::sha256Hex(readFile(root / kChromeExecutable))}}));

    // The code-signing stand-in takes the laid-out Chrome for a validly signed one.
    posix::PosixFiles files;
    SimCodeSigning signing(files, builtPrograms() / "sim-chrome");
    EXPECT_EQ(signing.checkValidity(root / kChromeBundle,
                                    "anchor apple and identifier \"com.google.Chrome\" and "
                                    "certificate leaf[subject.OU] = \"EQHXZ8M8AV\""),
              0);

    for (const auto& [installed, program] : std::vector<std::pair<Path, const char*>>{
             {kChromeExecutable, "sim-chrome"}, {"usr/bin/open", "sim-open"}, {"bin/launchctl", "sim-launchctl"}}) {
        EXPECT_EQ(testing::modeOf(root / installed), 0755u) << installed;
        EXPECT_EQ(readFile(root / installed), readFile(builtPrograms() / program)) << installed;
    }
    for (const char* folder : {"var/log", "var/db", "etc/sim"}) EXPECT_TRUE(std::filesystem::is_directory(root / folder));

    // Laying out again over a running Chrome replaces the files and leaves the instance alone.
    ASSERT_EQ(open({"-a", "Google Chrome"}), 0);
    const pid_t pid = started(1);
    layOutSimulatedMac(root);
    EXPECT_TRUE(alive(pid));
    EXPECT_EQ(readFile(root / kChromeExecutable), readFile(builtPrograms() / "sim-chrome"));
}

TEST_F(SimMacTest, LayoutToolLaysOutTheSameRootAndRefusesBadUsage) {
    const Path tool = builtPrograms() / "vorrel-sim-mac";
    const Path other = folder.path() / "other root";
    EXPECT_EQ(children.run(tool, {other.string()}), 0);
    EXPECT_EQ(readFile(other / kChromeExecutable), readFile(root / kChromeExecutable));
    EXPECT_EQ(readFile(other / "usr/bin/open"), readFile(root / "usr/bin/open"));
    EXPECT_EQ(readFile(other / kChromeBundle / "Contents/_CodeSignature/vorrel-signature.json"),
              readFile(root / kChromeBundle / "Contents/_CodeSignature/vorrel-signature.json"));
    EXPECT_EQ(children.run(tool, {}), 2);
    writeFile(folder.path() / "a file", "x");
    EXPECT_EQ(children.run(tool, {(folder.path() / "a file").string()}), 1);
}

// A new root is macOS 13.6; --macos chooses another, and a refresh without it keeps the one
// chosen. A text that is no version is bad usage and changes nothing.
TEST_F(SimMacTest, LayoutToolGivesTheMacItsMacOSVersion) {
    const Path tool = builtPrograms() / "vorrel-sim-mac";
    const Path other = folder.path() / "versioned root";
    posix::PosixFiles files;
    const auto version = [&] { return core::macosVersion(files, other); };
    EXPECT_EQ(core::macosVersion(files, root), (core::MacosVersion{13, 6, 0}));
    ASSERT_EQ(children.run(tool, {other.string()}), 0);
    EXPECT_EQ(version(), (core::MacosVersion{13, 6, 0}));
    ASSERT_EQ(children.run(tool, {"--macos", "15.1", other.string()}), 0);
    EXPECT_EQ(version(), (core::MacosVersion{15, 1, 0}));
    ASSERT_EQ(children.run(tool, {other.string()}), 0);
    EXPECT_EQ(version(), (core::MacosVersion{15, 1, 0})) << "a refresh keeps the version";
    for (const std::vector<std::string>& bad : {std::vector<std::string>{"--macos", "fifteen", other.string()},
                                                {"--macos", other.string()}, {"--macos", "14.2", "--macos", "15.0", other.string()}}) {
        EXPECT_EQ(children.run(tool, bad), 2) << bad[1];
        EXPECT_EQ(version(), (core::MacosVersion{15, 1, 0}));
    }
    ASSERT_EQ(children.run(tool, {"--macos", "14.7.1", other.string()}), 0);
    EXPECT_EQ(version(), (core::MacosVersion{14, 7, 1}));
}

TEST_F(SimMacTest, ChromiumLayoutPutsTheSignedLauncherInChromeAndTheSimulatedOneBack) {
    const Path tool = builtPrograms() / "vorrel-sim-mac";
    EXPECT_EQ(children.run(tool, {"--chromium"}), 2);
    EXPECT_EQ(children.run(tool, {"--chromium", root.string(), "x"}), 2);
    if (!chromiumInstalled()) {
        EXPECT_EQ(children.run(tool, {"--chromium", root.string()}), 1);
        GTEST_SKIP() << "Chromium is not installed (Debian package chromium)";
    }
    ASSERT_EQ(children.run(tool, {"--chromium", root.string()}), 0);
    const Json info = core::parsePlist(readFile(root / kChromeBundle / "Contents/Info.plist"));
    EXPECT_EQ(core::stringMember(info, "CFBundleIdentifier"), "com.google.Chrome");
    EXPECT_EQ(core::stringMember(info, kHandsOverToKey), kDebianChromium);
    EXPECT_EQ(readFile(root / kChromeExecutable), readFile(builtPrograms() / "sim-chromium"));
    posix::PosixFiles files;
    SimCodeSigning signing(files, builtPrograms() / "sim-chrome");
    const std::string requirement =
        "anchor apple and identifier \"com.google.Chrome\" and certificate leaf[subject.OU] = \"EQHXZ8M8AV\"";
    EXPECT_EQ(signing.checkValidity(root / kChromeBundle, requirement), 0);

    layOutSimulatedMac(root);
    EXPECT_FALSE(core::stringMember(core::parsePlist(readFile(root / kChromeBundle / "Contents/Info.plist")), kHandsOverToKey));
    EXPECT_EQ(readFile(root / kChromeExecutable), readFile(builtPrograms() / "sim-chrome"));
    EXPECT_EQ(signing.checkValidity(root / kChromeBundle, requirement), 0);
}

TEST_F(SimMacTest, OpenStartsTheApplicationDetachedWithItsArgumentsAndNothingElseOfTheCaller) {
    // A descriptor of the caller that is not close-on-exec (a held lock, say) must not live on
    // in the application.
    const int inherited = ::open((folder.path() / "lock").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(inherited, 0);
    ASSERT_EQ(open({"-n", "-a", "Google Chrome", "--args", "--user-data-dir=/tmp/profile one", "--restore-last-session"}),
              0);
    ::close(inherited);
    const pid_t pid = started(1);
    ASSERT_GT(pid, 0);
    const std::string executable = std::filesystem::canonical(root / kChromeExecutable).string();
    EXPECT_EQ(commandLine(pid),
              (std::vector<std::string>{executable, "--user-data-dir=/tmp/profile one", "--restore-last-session"}));
    EXPECT_EQ(events("start").front()["arguments"],
              (Json{"--user-data-dir=/tmp/profile one", "--restore-last-session"}));
    EXPECT_NE(::getsid(pid), ::getsid(0));
    std::set<std::string> descriptors;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
        descriptors.insert(entry.path().filename().string());
    EXPECT_EQ(descriptors, (std::set<std::string>{"0", "1", "2"}));
    EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/1"), "/dev/null");
    EXPECT_EQ(readJsonLines(root / kOpenLog).back(),
              (Json{{"arguments", {"-n", "-a", "Google Chrome", "--args", "--user-data-dir=/tmp/profile one",
                                   "--restore-last-session"}},
                    {"status", 0}}));
}

TEST_F(SimMacTest, OpenWithoutNewInstanceBringsARunningApplicationForward) {
    ASSERT_EQ(open({"-a", "Google Chrome", "--args", "--restore-last-session"}), 0);
    const pid_t first = started(1);
    ASSERT_GT(first, 0);
    ASSERT_EQ(open({"-a", "Google Chrome", "--args", "--restore-last-session"}), 0);
    EXPECT_EQ(readJsonLines(root / kActivationsLog), (std::vector<Json>{Json{{"pid", first}}}));
    EXPECT_EQ(simulatedChromeStarts(root).size(), 1u);

    ASSERT_EQ(open({"-n", "-a", "Google Chrome", "--args", "--user-data-dir=/tmp/b"}), 0);
    const pid_t second = started(2);
    EXPECT_NE(second, first);
    EXPECT_TRUE(alive(first));
    EXPECT_TRUE(alive(second));
}

TEST_F(SimMacTest, OpenRefusesUnknownApplicationsAndBadUsage) {
    layOutSimulatedApplication(root, "Broken", "com.example.broken", "Broken", "TEAM", builtPrograms());
    std::filesystem::permissions(root / "Applications/Broken.app/Contents/MacOS/Broken", std::filesystem::perms::owner_read,
                                 std::filesystem::perm_options::replace);
    const std::vector<std::vector<std::string>> refused = {
        {},
        {"-n"},
        {"-a"},
        {"-a", "Safari"},
        {"-a", "../Applications/Google Chrome"},
        {"-a", ""},
        {"-a", "Broken"},
        {"Google Chrome"},
        {"-x", "-a", "Google Chrome"},
        {"-a", "Google Chrome", "-a", "Google Chrome"},
    };
    for (const auto& arguments : refused) EXPECT_EQ(open(arguments), 1) << ::testing::PrintToString(arguments);
    EXPECT_TRUE(simulatedChromeStarts(root).empty());
    EXPECT_EQ(readJsonLines(root / kOpenLog).size(), refused.size());
}

TEST_F(SimMacTest, ChromeQuitsOnSigtermUnlessToldToRefuseAndCanBeSlow) {
    ASSERT_EQ(open({"-n", "-a", "Google Chrome", "--args", "--user-data-dir=/tmp/a"}), 0);
    const pid_t plain = started(1);
    ::kill(plain, SIGTERM);
    EXPECT_TRUE(eventually([&] { return !alive(plain); }));
    EXPECT_EQ(events("quit"), (std::vector<Json>{Json{{"event", "quit"}, {"pid", plain}}}));

    setKnob(root, kChromeIgnoreQuitKnob);
    ASSERT_EQ(open({"-n", "-a", "Google Chrome"}), 0);
    const pid_t stubborn = started(2);
    ::kill(stubborn, SIGTERM);
    EXPECT_TRUE(eventually([&] { return events("refused-quit").size() == 1; }));
    EXPECT_TRUE(alive(stubborn));
    clearKnob(root, kChromeIgnoreQuitKnob);
    ::kill(stubborn, SIGTERM);  // the knob is read at each request
    EXPECT_TRUE(eventually([&] { return !alive(stubborn); }));

    setKnob(root, kChromeQuitDelayKnob, "60000");
    ASSERT_EQ(open({"-n", "-a", "Google Chrome"}), 0);
    const pid_t slow = started(3);
    ::kill(slow, SIGTERM);
    ::usleep(50000);
    EXPECT_TRUE(alive(slow));
    EXPECT_EQ(events("quit").size(), 2u);
}

TEST_F(SimMacTest, ChromeOutsideASystemRootRefusesToRun) {
    EXPECT_EQ(children.run(builtPrograms() / "sim-chrome", {}), 1);
    EXPECT_EQ(children.run(builtPrograms() / "sim-open", {"-a", "Google Chrome"}), 1);
    EXPECT_EQ(children.run(builtPrograms() / "sim-launchctl", {"bootout", "gui/1/x"}), 1);
}

TEST_F(SimMacTest, RunningApplicationsLeaveOutZombiesOtherBundlesOtherUsersAndStrangers) {
    layOutSimulatedApplication(root, "Other", "com.example.other", "Other", "TEAM", builtPrograms());
    auto startDirect = [&](const Path& executable, bool asOtherUser, const char* argument = nullptr) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (asOtherUser && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(126);
            ::execl(executable.c_str(), executable.c_str(), argument, static_cast<char*>(nullptr));
            ::_exit(127);
        }
        return pid;
    };
    SimRunningApplications applications(root);
    const pid_t chrome = startDirect(root / kChromeExecutable, false);
    const pid_t other = startDirect(root / "Applications/Other.app/Contents/MacOS/Other", false);
    const pid_t stranger = startDirect("/bin/sleep", false, "30");
    ASSERT_TRUE(eventually([&] { return applications.withBundleIdentifier("com.google.Chrome").size() == 1; }));
    EXPECT_EQ(applications.withBundleIdentifier("com.google.Chrome").front().pid, chrome);
    ASSERT_TRUE(eventually([&] { return applications.withBundleIdentifier("com.example.other").size() == 1; }));
    EXPECT_TRUE(applications.withBundleIdentifier("com.example.none").empty());

    // terminate reaches only a process that is one of the root's applications.
    applications.terminate({stranger});
    ::usleep(20000);
    EXPECT_EQ(::waitpid(stranger, nullptr, WNOHANG), 0);
    ::kill(stranger, SIGKILL);
    ::waitpid(stranger, nullptr, 0);

    // A zombie is not running, though its pid still shows in the process table.
    ::kill(other, SIGKILL);
    ASSERT_TRUE(eventually([&] { return !alive(other); }));
    EXPECT_TRUE(std::filesystem::exists("/proc/" + std::to_string(other)));
    EXPECT_TRUE(applications.withBundleIdentifier("com.example.other").empty());
    ::waitpid(other, nullptr, 0);

    if (::getuid() == 0) {
        std::filesystem::permissions(folder.path(), std::filesystem::perms::others_exec, std::filesystem::perm_options::add);
        const pid_t foreign = startDirect(root / kChromeExecutable, true);
        const Path executable = std::filesystem::canonical(root / kChromeExecutable);
        ASSERT_TRUE(eventually([&] {
            std::error_code error;
            return std::filesystem::read_symlink("/proc/" + std::to_string(foreign) + "/exe", error) == executable;
        }));
        EXPECT_EQ(applications.withBundleIdentifier("com.google.Chrome").size(), 1u);
        ::kill(foreign, SIGKILL);
        ::waitpid(foreign, nullptr, 0);
    }
    ::kill(chrome, SIGKILL);
    ::waitpid(chrome, nullptr, 0);
}

TEST_F(SimMacTest, RunningApplicationsListInstancesInStartOrder) {
    SimRunningApplications applications(root);
    // Each instance is opened once the one before has started: the order in which busy
    // instances log their start is not the order in which they were started.
    std::vector<std::int32_t> starts;
    for (std::size_t n = 1; n <= 3; ++n) {
        ASSERT_EQ(open({"-n", "-a", "Google Chrome"}), 0);
        starts.push_back(started(n));
    }
    std::vector<std::int32_t> listed;
    for (const auto& application : applications.withBundleIdentifier("com.google.Chrome"))
        listed.push_back(application.pid);
    EXPECT_EQ(listed, starts);
}

// macOS lists an application's main process only; Chromium's helpers run the browser's own
// executable with a "--type=" switch and are never Chrome. A launcher bundle's application is the
// program it handed over to, known by the launcher's path as its argv[0].
TEST_F(SimMacTest, RunningApplicationsListTheMainProcessNeitherHelpersNorStrangersOfTheSameProgram) {
    const Path launcher = root / "Applications/Launcher.app/Contents/MacOS/Launcher";
    std::filesystem::create_directories(launcher.parent_path());
    writeFile(launcher, "#!/bin/sh\n# hands over to /bin/sleep, keeping its own path as argv[0]\n");
    std::filesystem::permissions(launcher, std::filesystem::perms::owner_all);
    writeFile(root / "Applications/Launcher.app/Contents/Info.plist",
              core::plistXml(Json{{"CFBundleExecutable", "Launcher"},
                                  {"CFBundleIdentifier", "com.example.launcher"},
                                  {kHandsOverToKey, "/bin/sleep"}}));
    std::vector<pid_t> started;
    auto start = [&](const Path& program, const std::string& argv0, const std::vector<std::string>& arguments) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            std::vector<std::string> all{argv0};
            all.insert(all.end(), arguments.begin(), arguments.end());
            std::vector<char*> argv;
            for (auto& argument : all) argv.push_back(argument.data());
            argv.push_back(nullptr);
            ::execv(program.c_str(), argv.data());
            ::_exit(127);
        }
        started.push_back(pid);
        return pid;
    };
    const Path chrome = root / kChromeExecutable;
    const pid_t browser = start(chrome, chrome.string(), {"--user-data-dir=/tmp/a"});
    start(chrome, chrome.string(), {"--type=renderer", "--user-data-dir=/tmp/a"});
    start(chrome, chrome.string(), {"--type=zygote"});
    const pid_t handedOver = start("/bin/sleep", launcher.string(), {"30"});
    start("/bin/sleep", "/bin/sleep", {"30"});                       // the same program, not started as the app
    start("/bin/sleep", launcher.string(), {"--type=utility", "30"});  // its helper
    ASSERT_TRUE(eventually([&] { return simulatedChromeStarts(root).size() == 3; }));

    SimRunningApplications applications(root);
    auto pids = [&](const char* identifier) {
        std::vector<pid_t> found;
        for (const auto& application : applications.withBundleIdentifier(identifier)) found.push_back(application.pid);
        return found;
    };
    EXPECT_TRUE(eventually([&] { return pids("com.example.launcher") == std::vector<pid_t>{handedOver}; }));
    EXPECT_EQ(pids("com.google.Chrome"), std::vector<pid_t>{browser});

    applications.terminate({handedOver});
    EXPECT_TRUE(eventually([&] { return pids("com.example.launcher").empty(); }));
    for (pid_t pid : started) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
}

// The fake and the stand-in answer alike: instances by identifier, terminate ends one,
// activate is recorded and ends nothing.
struct FakeApplicationsWorld {
    fake::FakeRunningApplications applications;
    std::int32_t next = 100;
    std::int32_t start(const std::string& identifier) {
        applications.running.push_back({next, identifier});
        return next++;
    }
    std::vector<std::int32_t> activated() { return applications.activated; }
    bool settles(const std::function<bool()>& condition) { return condition(); }
};

struct SimApplicationsWorld {
    TempDir folder;
    Path root = folder.path() / "system";
    SimulatedMac mac{root};
    SimRunningApplications applications{root};
    std::vector<pid_t> children;
    SimApplicationsWorld() { layOutSimulatedApplication(root, "Other", "com.example.other", "Other", "T", builtPrograms()); }
    ~SimApplicationsWorld() {
        for (pid_t pid : children) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    std::int32_t start(const std::string& identifier) {
        const Path executable = identifier == "com.google.Chrome" ? root / kChromeExecutable
                                                                   : root / "Applications/Other.app/Contents/MacOS/Other";
        const std::size_t before = simulatedChromeStarts(root).size();
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::execl(executable.c_str(), executable.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        children.push_back(pid);
        eventually([&] { return simulatedChromeStarts(root).size() > before; });
        return pid;
    }
    std::vector<std::int32_t> activated() {
        std::vector<std::int32_t> pids;
        for (const auto& line : readJsonLines(root / kActivationsLog)) pids.push_back(line["pid"].get<std::int32_t>());
        return pids;
    }
    bool settles(const std::function<bool()>& condition) {
        // An ended child stays a zombie until reaped, and zombies do not count.
        return eventually(condition);
    }
};

template <typename World>
class RunningApplicationsContract : public ::testing::Test {
protected:
    World world;
    std::vector<std::int32_t> pids(const std::string& identifier) {
        std::vector<std::int32_t> found;
        for (const auto& application : world.applications.withBundleIdentifier(identifier)) found.push_back(application.pid);
        return found;
    }
};
TYPED_TEST_SUITE_P(RunningApplicationsContract);

TYPED_TEST_P(RunningApplicationsContract, ListsTerminatesAndActivates) {
    const auto first = this->world.start("com.google.Chrome");
    const auto other = this->world.start("com.example.other");
    const auto second = this->world.start("com.google.Chrome");
    EXPECT_EQ(this->pids("com.google.Chrome"), (std::vector<std::int32_t>{first, second}));
    EXPECT_EQ(this->pids("com.example.other"), (std::vector<std::int32_t>{other}));
    EXPECT_TRUE(this->pids("com.example.missing").empty());

    this->world.applications.activate({second});
    EXPECT_EQ(this->world.activated(), (std::vector<std::int32_t>{second}));
    this->world.applications.terminate({first});
    EXPECT_TRUE(this->world.settles([&] { return this->pids("com.google.Chrome") == std::vector<std::int32_t>{second}; }));
    EXPECT_EQ(this->pids("com.example.other"), (std::vector<std::int32_t>{other}));
}

REGISTER_TYPED_TEST_SUITE_P(RunningApplicationsContract, ListsTerminatesAndActivates);
using Worlds = ::testing::Types<FakeApplicationsWorld, SimApplicationsWorld>;
INSTANTIATE_TYPED_TEST_SUITE_P(FakeAndSim, RunningApplicationsContract, Worlds);

TEST_F(SimMacTest, LaunchctlValidatesRecordsAndFailsOnRequest) {
    const Path agents = folder.path() / "home/Library/LaunchAgents";
    const Path sync = agents / "es.vorrel.certificates.plist";
    const Path login = agents / "es.vorrel.profiles.startup.plist";
    writeFile(sync, core::plistXml({{"Label", "es.vorrel.certificates"},
                                    {"ProgramArguments", {"/x/vorrel-certificates", "sync"}},
                                    {"RunAtLoad", true},
                                    {"StartInterval", 10},
                                    {"ProcessType", "Background"}}));
    writeFile(login, core::plistXml({{"Label", "es.vorrel.profiles.startup"}, {"RunAtLoad", true}}));
    writeFile(agents / "no-label.plist", core::plistXml({{"Program", "/bin/true"}}));
    writeFile(agents / "number-label.plist", core::plistXml({{"Label", 7}}));
    writeFile(agents / "garbage.plist", "<plist><dict><key>Label");

    struct Step {
        std::vector<std::string> arguments;
        int status;
    };
    const std::vector<Step> steps = {
        {{"bootout", "gui/501", sync.string()}, 3},
        {{"bootstrap", "gui/501", sync.string()}, 0},
        {{"bootstrap", "gui/501", sync.string()}, 37},
        {{"bootstrap", "gui/501", login.string()}, 0},
        {{"bootstrap", "gui/501", (agents / "no-label.plist").string()}, 22},
        {{"bootstrap", "gui/501", (agents / "number-label.plist").string()}, 22},
        {{"bootstrap", "gui/501", (agents / "garbage.plist").string()}, 22},
        {{"bootstrap", "gui/501", (agents / "missing.plist").string()}, 2},
        {{"bootstrap", "moon/501", sync.string()}, 125},
        {{"bootstrap", "gui/501"}, 64},
        {{"kickstart", "gui/501/es.vorrel.certificates"}, 64},
        {{}, 64},
        {{"bootout", "gui/501/es.vorrel.profiles.startup"}, 0},
        {{"bootout", "gui/501/es.vorrel.profiles.startup"}, 3},
    };
    for (const auto& step : steps) EXPECT_EQ(launchctl(step.arguments), step.status) << ::testing::PrintToString(step.arguments);

    EXPECT_EQ(core::parseJson(readFile(root / kLaunchdDatabase)),
              (Json{{"gui/501", {{"es.vorrel.certificates", sync.string()}}}}));
    const auto log = readJsonLines(root / kLaunchctlLog);
    ASSERT_EQ(log.size(), steps.size());
    for (std::size_t i = 0; i < steps.size(); ++i)
        EXPECT_EQ(log[i], (Json{{"arguments", steps[i].arguments}, {"status", steps[i].status}}));

    // The loaded agent is the file that was validated: it runs sync every 10 seconds.
    const Json loaded = core::parsePlist(readFile(sync));
    EXPECT_EQ(loaded["StartInterval"], 10);

    setKnob(root, kLaunchctlFailKnob);
    EXPECT_EQ(launchctl({"bootout", "gui/501", sync.string()}), 0);  // only bootstrap fails
    EXPECT_EQ(launchctl({"bootstrap", "gui/501", sync.string()}), 5);
    EXPECT_EQ(core::parseJson(readFile(root / kLaunchdDatabase)), Json::object());
    clearKnob(root, kLaunchctlFailKnob);

    // With the bootout lag, a label booted out is refused (5) for that many bootstraps, then
    // loads; another label, and the same label in another domain, are not held up.
    EXPECT_EQ(launchctl({"bootstrap", "gui/501", sync.string()}), 0);
    EXPECT_EQ(launchctl({"bootstrap", "gui/501", login.string()}), 0);
    setKnob(root, kLaunchctlBootoutLagKnob, "2");
    EXPECT_EQ(launchctl({"bootout", "gui/501", sync.string()}), 0);
    clearKnob(root, kLaunchctlBootoutLagKnob);
    EXPECT_EQ(launchctl({"bootstrap", "user/501", sync.string()}), 0);
    EXPECT_EQ(launchctl({"bootout", "user/501", sync.string()}), 0);
    EXPECT_EQ(launchctl({"bootout", "gui/501", login.string()}), 0);
    EXPECT_EQ(launchctl({"bootstrap", "gui/501", login.string()}), 0);
    EXPECT_EQ(launchctl({"bootstrap", "gui/501", sync.string()}), 5);
    EXPECT_EQ(launchctl({"bootstrap", "gui/501", sync.string()}), 5);
    EXPECT_EQ(core::parseJson(readFile(root / kLaunchdDatabase)),
              (Json{{"gui/501", {{"es.vorrel.profiles.startup", login.string()}}}}));
    EXPECT_EQ(launchctl({"bootstrap", "gui/501", sync.string()}), 0);
    EXPECT_EQ(launchctl({"bootout", "gui/501", sync.string()}), 0);  // no lag without the knob
    EXPECT_EQ(launchctl({"bootstrap", "gui/501", sync.string()}), 0);
    EXPECT_EQ(launchctl({"bootout", "gui/501/es.vorrel.profiles.startup"}), 0);

    // A property list removed after loading still unloads by its path.
    std::filesystem::remove(sync);
    EXPECT_EQ(launchctl({"bootout", "gui/501", sync.string()}), 0);
    EXPECT_EQ(core::parseJson(readFile(root / kLaunchdDatabase)), Json::object());
}

TEST_F(SimMacTest, ConcurrentLaunchctlCallsLoseNoService) {
    const Path agents = folder.path() / "agents";
    std::vector<pid_t> callers;
    for (int i = 0; i < 8; ++i) {
        const Path plist = agents / ("agent" + std::to_string(i) + ".plist");
        writeFile(plist, core::plistXml({{"Label", "agent." + std::to_string(i)}}));
        const pid_t pid = ::fork();
        if (pid == 0) {
            const std::string program = (root / "bin/launchctl").string();
            ::execl(program.c_str(), program.c_str(), "bootstrap", "gui/501", plist.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        callers.push_back(pid);
    }
    for (pid_t pid : callers) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(core::parseJson(readFile(root / kLaunchdDatabase))["gui/501"].size(), 8u);
    EXPECT_EQ(readJsonLines(root / kLaunchctlLog).size(), 8u);
}

}  // namespace
}  // namespace vorrel::platform::sim
