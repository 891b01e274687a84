#include "setup/runtime.hpp"

#include <gtest/gtest.h>
#include <plist/plist.h>

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/messages.hpp"
#include "core/record.hpp"
#include "platform/posix/posix_system.hpp"
#include "platform/sim/applications/sim_bundles.hpp"
#include "platform/sim/applications/sim_mac.hpp"
#include "testing/failures.hpp"
#include "testing/test_context.hpp"

namespace vorrel::setup {
namespace {

using core::Json;
using platform::Path;
using testing::modeOf;
using testing::readFile;
using testing::writeFile;

// Reads an XML property list with libplist's own parser, keeping the types apart (booleans,
// integers, strings), independently of the agent's conversion code.
Json typed(plist_t node) {
    switch (plist_get_node_type(node)) {
        case PLIST_DICT: {
            Json result = Json::object();
            plist_dict_iter iterator = nullptr;
            plist_dict_new_iter(node, &iterator);
            for (;;) {
                char* key = nullptr;
                plist_t item = nullptr;
                plist_dict_next_item(node, iterator, &key, &item);
                if (item == nullptr) break;
                result[key] = typed(item);
                free(key);
            }
            free(iterator);
            return result;
        }
        case PLIST_ARRAY: {
            Json result = Json::array();
            for (uint32_t i = 0; i < plist_array_get_size(node); ++i) result.push_back(typed(plist_array_get_item(node, i)));
            return result;
        }
        case PLIST_STRING: {
            char* text = nullptr;
            plist_get_string_val(node, &text);
            std::string value = text;
            free(text);
            return value;
        }
        case PLIST_BOOLEAN: {
            uint8_t value = 0;
            plist_get_bool_val(node, &value);
            return value != 0;
        }
        case PLIST_UINT: {
            uint64_t value = 0;
            plist_get_uint_val(node, &value);
            return value;
        }
        default: return "unexpected node type " + std::to_string(plist_get_node_type(node));
    }
}

Json readXmlPlist(const Path& path) {
    const std::string xml = readFile(path);
    EXPECT_EQ(xml.rfind("<?xml version=\"1.0\"", 0), 0u) << xml;
    EXPECT_NE(xml.find("<plist version=\"1.0\">"), std::string::npos) << xml;
    plist_t root = nullptr;
    plist_from_xml(xml.data(), static_cast<uint32_t>(xml.size()), &root);
    if (root == nullptr) return "not an XML property list";
    Json value = typed(root);
    plist_free(root);
    return value;
}

std::string codeOfCall(const std::function<void()>& call) {
    try {
        call();
    } catch (...) {
        return core::wireText(core::codeOf(std::current_exception()));
    }
    return "";
}

class RuntimeTest : public ::testing::Test {
protected:
    RuntimeTest() {
        writeFile(mac.executable, "agent executable bytes");
        std::filesystem::create_directories(mac.home / core::kSupportFolder);
    }
    core::Context& context() { return mac.context(); }
    Path installed() { return mac.home / core::kSupportFolder / "vorrel-certificates"; }
    Path agents() { return mac.home / "Library/LaunchAgents"; }
    Path syncPlist() { return agents() / "es.vorrel.certificates.plist"; }
    Path loginPlist() { return agents() / "es.vorrel.profiles.startup.plist"; }
    std::vector<std::vector<std::string>> launchctlCalls() {
        std::vector<std::vector<std::string>> calls;
        for (const auto& run : mac.recordedChildren().runs) {
            EXPECT_EQ(run.program, mac.systemRoot / "bin/launchctl");
            calls.push_back(run.arguments);
        }
        return calls;
    }

    testing::TestMac mac;
};

TEST_F(RuntimeTest, InstallsTheRunningExecutableAndLoadsBothAgents) {
    writeFile(installed(), "an older copy");
    std::filesystem::permissions(installed(), std::filesystem::perms(0755));

    installRuntime(context());

    EXPECT_EQ(readFile(installed()), "agent executable bytes");
    EXPECT_EQ(modeOf(installed()), 0700u);
    EXPECT_EQ(modeOf(agents()), 0755u);
    EXPECT_EQ(modeOf(syncPlist()), 0644u);
    EXPECT_EQ(modeOf(loginPlist()), 0644u);

    EXPECT_EQ(readXmlPlist(syncPlist()), (Json{
                                             {"Label", "es.vorrel.certificates"},
                                             {"ProgramArguments", {installed().string(), "sync"}},
                                             {"RunAtLoad", true},
                                             {"StartInterval", 10},
                                             {"ProcessType", "Background"},
                                         }));
    EXPECT_EQ(readXmlPlist(loginPlist()), (Json{
                                              {"Label", "es.vorrel.profiles.startup"},
                                              {"ProgramArguments", {installed().string(), "open-profiles"}},
                                              {"RunAtLoad", true},
                                              {"LimitLoadToSessionType", "Aqua"},
                                          }));

    const std::vector<std::vector<std::string>> expected = {
        {"bootout", "gui/501", syncPlist().string()},
        {"bootstrap", "gui/501", syncPlist().string()},
        {"bootout", "gui/501", loginPlist().string()},
        {"bootstrap", "gui/501", loginPlist().string()},
    };
    EXPECT_EQ(launchctlCalls(), expected);
    EXPECT_EQ(mac.terminal.output, std::vector<std::string>{std::string(core::messages::kRuntimeInstalledLine)});
}

TEST_F(RuntimeTest, RunningFromTheInstalledCopyCopiesNothingButStillSetsItsModeAndReloads) {
    writeFile(installed(), "the installed agent");
    std::filesystem::permissions(installed(), std::filesystem::perms(0755));
    // The same file, named with a "." step.
    mac.executable = mac.home / core::kSupportFolder / "." / "vorrel-certificates";
    std::vector<std::string> mutations;
    mac.files.onMutation = [&](const std::string& what) { mutations.push_back(what); };

    installRuntime(context());

    EXPECT_EQ(readFile(installed()), "the installed agent");
    EXPECT_EQ(modeOf(installed()), 0700u);
    for (const auto& mutation : mutations) EXPECT_NE(mutation, "write " + installed().string());
    EXPECT_EQ(launchctlCalls().size(), 4u);
    EXPECT_EQ(readXmlPlist(syncPlist())["ProgramArguments"][0], installed().string());
}

TEST(RuntimeLaunchctlTest, StatusesOfLaunchctl) {
    using namespace std::chrono_literals;
    const std::string installedLine(core::messages::kRuntimeInstalledLine);
    const std::string loginItemsLine(core::messages::kLoginItemsLine);
    struct Case {
        const char* name;
        std::function<int(const std::vector<std::string>&)> launchctl;  // throws LaunchError to refuse the start
        std::string code;
        std::size_t calls;
        bool loginListWritten;
        std::vector<std::string> printed;
        std::chrono::milliseconds slept;
    };
    // bootstrap of the agent whose path holds `label` answers `status`, the first `times` times.
    const auto failing = [](const std::string& label, int status, int times) {
        auto left = std::make_shared<int>(times);
        return [=](const std::vector<std::string>& arguments) {
            if (arguments[0] != "bootstrap" || arguments[2].find(label) == std::string::npos || *left == 0) return 0;
            --*left;
            return status;
        };
    };
    // Status 5 is retried every 0.5 s for 10 s: 21 bootstraps in all, then the Login Items line.
    const std::vector<Case> cases = {
        {"sync agent never loaded", failing("certificates", 5, 1000), "installation_error", 1 + 21, false,
         {loginItemsLine}, 10s},
        {"login agent never loaded", failing("startup", 5, 1000), "installation_error", 2 + 1 + 21, true,
         {loginItemsLine}, 10s},
        {"sync agent loaded after three refusals while launchd lets it go", failing("certificates", 5, 3), "", 4 + 3,
         true, {installedLine}, 1500ms},
        {"a bootstrap refused otherwise is not tried again", failing("certificates", 22, 1000), "installation_error", 2,
         false, {}, 0ms},
        {"bootout refused (agents not loaded before)",
         [](const std::vector<std::string>& arguments) { return arguments[0] == "bootout" ? 3 : 0; }, "", 4, true,
         {installedLine}, 0ms},
        {"launchctl cannot be started",
         [](const std::vector<std::string>&) -> int { throw platform::LaunchError("cannot start"); },
         "installation_error", 2, false, {}, 0ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TestMac other;
        writeFile(other.executable, "agent");
        std::filesystem::create_directories(other.home / core::kSupportFolder);
        other.recordedChildren().handler = [&](const Path&, const std::vector<std::string>& arguments) {
            return c.launchctl(arguments);
        };
        EXPECT_EQ(codeOfCall([&] { installRuntime(other.context()); }), c.code);
        EXPECT_EQ(other.recordedChildren().runs.size(), c.calls);
        EXPECT_EQ(std::filesystem::exists(other.home / "Library/LaunchAgents/es.vorrel.profiles.startup.plist"),
                  c.loginListWritten);
        EXPECT_EQ(other.terminal.output, c.printed);
        EXPECT_EQ(other.clock.slept(), c.slept);
    }
}

TEST_F(RuntimeTest, AnUnreadableExecutableStopsBeforeAnythingIsInstalled) {
    std::filesystem::remove(mac.executable);
    EXPECT_THROW(installRuntime(context()), platform::FileError);
    EXPECT_FALSE(std::filesystem::exists(installed()));
    EXPECT_FALSE(std::filesystem::exists(agents()));
    EXPECT_TRUE(mac.recordedChildren().runs.empty());
}

// A folder the installation writes into that is a link planted elsewhere is not written
// through; a home folder that is itself reached through a link is the home.
TEST_F(RuntimeTest, FoldersPlantedAsLinksAreNotWrittenThrough) {
    const Path elsewhere = mac.home.parent_path() / "elsewhere";
    const std::vector<std::pair<const char*, Path>> planted = {
        {"support folder", mac.home / core::kSupportFolder},
        {"LaunchAgents", agents()},
        {"Library", mac.home / "Library"},
    };
    for (const auto& [what, folder] : planted) {
        SCOPED_TRACE(what);
        std::filesystem::remove_all(mac.home / "Library");
        std::filesystem::remove_all(elsewhere);
        std::filesystem::create_directories(elsewhere);
        std::filesystem::create_directories(folder.parent_path());
        std::filesystem::create_directory_symlink(elsewhere, folder);
        mac.recordedChildren().runs.clear();

        EXPECT_EQ(testing::failureCode([&] { installRuntime(context()); }), "installation_error");
        EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
        EXPECT_TRUE(mac.recordedChildren().runs.empty());
    }

    std::filesystem::remove_all(mac.home / "Library");
    std::filesystem::create_directories(mac.home / core::kSupportFolder);
    // A home reached through a link (one on another volume) is where the process's files are
    // walked from, opened once through that link.
    const Path linkedHome = mac.home.parent_path() / "home-link";
    std::filesystem::create_directory_symlink(mac.home, linkedHome);
    platform::posix::PosixFiles anchored(linkedHome);
    const platform::Services& os = context().os;
    core::Context linked({anchored, os.children, os.processes, os.applications, os.keychain, os.codeSigning, os.terminal, os.clock},
                         context().panel, linkedHome, mac.systemRoot, mac.executable, mac.temporary, mac.userId);
    installRuntime(linked);
    EXPECT_EQ(readFile(installed()), "agent executable bytes");
    EXPECT_TRUE(std::filesystem::exists(syncPlist()));
}

// The real launchctl stand-in of a simulated Mac, started as a child process.
TEST(RuntimeOnSimulatedMacTest, BothAgentsAreLoadedAndReloadedInTheUsersDomain) {
    testing::TestMac mac;
    platform::sim::layOutSimulatedMac(mac.systemRoot);
    mac.children = std::make_unique<platform::posix::SpawnedProcess>();
    writeFile(mac.executable, "agent");
    std::filesystem::create_directories(mac.home / core::kSupportFolder);
    const Path agents = mac.home / "Library/LaunchAgents";
    const Path database = mac.systemRoot / platform::sim::kLaunchdDatabase;

    installRuntime(mac.context());
    const Json expected = {{"gui/501",
                            {{"es.vorrel.certificates", (agents / "es.vorrel.certificates.plist").string()},
                             {"es.vorrel.profiles.startup", (agents / "es.vorrel.profiles.startup.plist").string()}}}};
    EXPECT_EQ(core::parseJson(readFile(database)), expected);
    const Json loaded = readXmlPlist(core::parseJson(readFile(database))["gui/501"]["es.vorrel.certificates"].get<std::string>());
    EXPECT_EQ(loaded["StartInterval"], 10);
    EXPECT_EQ(loaded["ProgramArguments"], (Json{(mac.home / core::kSupportFolder / "vorrel-certificates").string(), "sync"}));

    // Installing again unloads before loading, so launchd does not refuse an agent already loaded.
    installRuntime(mac.context());
    EXPECT_EQ(core::parseJson(readFile(database)), expected);

    // launchd still letting each agent go after its bootout: its bootstrap is refused (status 5)
    // twice, then loads; setup waits on the clock and succeeds.
    const auto bootstraps = [&] {
        std::vector<int> statuses;
        for (const Json& call : platform::sim::readJsonLines(mac.systemRoot / platform::sim::kLaunchctlLog))
            if (call["arguments"][0] == "bootstrap") statuses.push_back(call["status"].get<int>());
        std::filesystem::remove(mac.systemRoot / platform::sim::kLaunchctlLog);
        return statuses;
    };
    bootstraps();
    platform::sim::setKnob(mac.systemRoot, platform::sim::kLaunchctlBootoutLagKnob, "2");
    const auto before = mac.clock.slept();
    installRuntime(mac.context());
    EXPECT_EQ(core::parseJson(readFile(database)), expected);
    EXPECT_EQ(bootstraps(), (std::vector<int>{5, 5, 0, 5, 5, 0}));
    EXPECT_EQ(mac.clock.slept() - before, std::chrono::milliseconds(4 * 500));
    platform::sim::clearKnob(mac.systemRoot, platform::sim::kLaunchctlBootoutLagKnob);

    // Refused for good: setup gives up after the bound and says where the agent can be allowed.
    platform::sim::setKnob(mac.systemRoot, platform::sim::kLaunchctlFailKnob);
    mac.terminal.output.clear();
    EXPECT_EQ(codeOfCall([&] { installRuntime(mac.context()); }), "installation_error");
    EXPECT_EQ(bootstraps(), std::vector<int>(21, 5));
    EXPECT_EQ(mac.terminal.output, (std::vector<std::string>{std::string(core::messages::kLoginItemsLine)}));
}

// A Chrome started by `open` shows up as a running instance on the data directory it was given.
class LoginOpenTest : public ::testing::Test {
protected:
    static constexpr const char* kA = "aaaaaaaa-0000-4000-8000-000000000001";
    static constexpr const char* kB = "bbbbbbbb-0000-4000-8000-000000000002";
    static constexpr const char* kC = "cccccccc-0000-4000-8000-000000000003";

    LoginOpenTest() {
        mac.recordedChildren().handler = [this](const Path&, const std::vector<std::string>& arguments) {
            for (const auto& argument : arguments) {
                if (argument.rfind("--user-data-dir=", 0) != 0) continue;
                const std::string directory = argument.substr(std::string("--user-data-dir=").size());
                if (failingDirectories.contains(directory)) return 1;
                startChrome(directory);
            }
            return 0;
        };
    }
    void startChrome(const std::string& directory) {
        const std::int32_t pid = nextPid++;
        mac.fakeApplications().running.push_back({pid, "com.google.Chrome"});
        mac.fakeProcesses().setArguments(
            pid, {"/Applications/Google Chrome.app/Contents/MacOS/Google Chrome", "--user-data-dir=" + directory});
    }
    std::string store(const std::string& id) { return (mac.home / core::kSupportFolder / "Chrome Profiles" / id).string(); }
    void writeRecord(const Json& record) {
        writeFile(mac.home / core::kSupportFolder / "config.json", core::serialize(record));
    }
    // The data directories `open` was asked to start, in order.
    std::vector<std::string> opened() {
        std::vector<std::string> directories;
        for (const auto& run : mac.recordedChildren().runs)
            for (const auto& argument : run.arguments)
                if (argument.rfind("--user-data-dir=", 0) == 0) directories.push_back(argument.substr(16));
        return directories;
    }

    testing::TestMac mac;
    std::set<std::string> failingDirectories;
    std::int32_t nextPid = 700;
};

TEST_F(LoginOpenTest, OpensNothingUnlessSeparatedAndIdle) {
    const Json mapping = {{kA, "Default"}};
    const std::vector<std::pair<const char*, Json>> records = {
        {"not separated", {{"mapping", mapping}}},
        {"isolationVersion 0", {{"mapping", mapping}, {"isolationVersion", 0}}},
        {"isolationVersion as text", {{"mapping", mapping}, {"isolationVersion", "1"}}},
        {"restart recorded", {{"mapping", mapping}, {"isolationVersion", 1}, {"chromeRestartId", "r-1"}}},
        {"restart recorded as null", {{"mapping", mapping}, {"isolationVersion", 1}, {"chromeRestartId", nullptr}}},
        {"moving", {{"mapping", mapping}, {"isolationVersion", 1}, {"isolationMoving", true}}},
    };
    for (const auto& [name, record] : records) {
        SCOPED_TRACE(name);
        writeRecord(record);
        EXPECT_NO_THROW(openProfilesAtLogin(mac.context()));
        EXPECT_TRUE(mac.recordedChildren().runs.empty());
    }
}

TEST_F(LoginOpenTest, OpensInAscendingOrderAndLeavesOpenProfilesAlone) {
    startChrome(store(kB));
    writeRecord({{"isolationVersion", 1},
                 {"isolationMoving", false},
                 {"mapping", {{kC, "Profile 3"}, {kB, "Profile 2"}, {kA, "Default"}}}});

    openProfilesAtLogin(mac.context());

    EXPECT_EQ(opened(), (std::vector<std::string>{store(kA), store(kC)}));
    EXPECT_TRUE(mac.fakeApplications().activated.empty());
}

TEST_F(LoginOpenTest, AFailingProfileDoesNotStopTheOthersAndTheLastFailureIsReported) {
    failingDirectories.insert(store(kA));  // `open` fails: "reopen_error"
    writeRecord({{"isolationVersion", 1},
                 {"mapping", {{kA, "Default"}, {kB, "Profile 2"}, {kC, 5}}}});  // kC: no folder, "profile_error"

    EXPECT_EQ(codeOfCall([&] { openProfilesAtLogin(mac.context()); }), "profile_error");
    EXPECT_EQ(opened(), (std::vector<std::string>{store(kA), store(kB)}));
}

TEST_F(LoginOpenTest, AMissingRecordIsAFailure) {
    EXPECT_THROW(openProfilesAtLogin(mac.context()), platform::FileError);
    EXPECT_THROW(openProfile(mac.context(), kA), platform::FileError);
}

TEST_F(LoginOpenTest, OpenProfileBringsAnOpenProfileForwardAndStartsAClosedOne) {
    writeRecord({{"isolationVersion", 1}, {"mapping", {{kA, "Default"}, {kB, "Profile 2"}}}});
    startChrome(store(kA));

    openProfile(mac.context(), kA);
    EXPECT_EQ(mac.fakeApplications().activated, std::vector<std::int32_t>{700});
    EXPECT_TRUE(opened().empty());

    openProfile(mac.context(), kB);
    EXPECT_EQ(opened(), std::vector<std::string>{store(kB)});
}

}  // namespace
}  // namespace vorrel::setup
