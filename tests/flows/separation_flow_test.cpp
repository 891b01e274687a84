// The separation of profiles end to end: "check" and "sync" agree it with the HTTPS test panel,
// quit the simulated Chrome, move the profiles, make the launchers and reopen every profile in
// its own instance; afterwards a certificate change restarts only the profile concerned.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>

#include "core/plist.hpp"
#include "core/messages.hpp"
#include "flow_fixture.hpp"
#include "platform/files.hpp"
#include "platform/text.hpp"

namespace vorrel::flows {
namespace {

const std::string kP1 = "11111111-1111-4111-8111-111111111111";
const std::string kP2 = "22222222-2222-4222-8222-222222222222";
const std::string kPendingLine =
    std::string(core::messages::kSeparationPendingLine);
const std::string kP3 = "33333333-3333-4333-8333-333333333333";
const std::string kMigrationLine =
    std::string(core::messages::kMigrationError);
const std::string kSeparatedLine =
    std::string(core::messages::kSeparatedLine);

using CommandLines = std::vector<std::vector<std::string>>;

class SeparationFlowTest : public ::testing::Test {
protected:
    std::vector<std::string> ownInstance(const std::string& id, const std::string& folder) const {
        return {"--user-data-dir=" + (flow.isolatedRoot() / id).string(), "--profile-directory=" + folder,
                "--restore-last-session"};
    }
    std::vector<std::string> sharedInstance() const {
        return {"--user-data-dir=" + flow.chromeRoot().string(), "--restore-last-session"};
    }
    bool separated(const std::string& id, const std::string& folder) const {
        return std::filesystem::exists(flow.isolatedRoot() / id / folder / "Preferences") &&
               !std::filesystem::exists(flow.chromeRoot() / folder);
    }
    std::filesystem::path launcher(const std::string& name) const {
        return flow.home() / "Applications/Vorrel Profiles" / ("Vorrel · " + name + ".app");
    }
    std::vector<std::string> panelPaths() const { return flow.panel.paths(); }
    std::size_t quits() const {
        const auto events = flow.chromeEvents();
        return static_cast<std::size_t>(std::count_if(events.begin(), events.end(),
                                                      [](const Json& event) { return event.value("event", "") == "quit"; }));
    }
    bool asked(const std::string& path) const {
        const auto paths = panelPaths();
        return std::find(paths.begin(), paths.end(), path) != paths.end();
    }
    // Chrome's three profiles, two of them mapped, separation wanted, the user's Chrome open
    // on the shared data directory and a panel that agrees to close it.
    std::int32_t sharedChromeOpenForSeparation(const Json& mapping = Json{{kP1, "Profile 1"}, {kP2, "Profile 2"}}) {
        flow.addChromeProfiles({{"Default", "Persona"}, {"Profile 1", "Trabajo"}, {"Profile 2", "Casa"}});
        flow.writePairedRecord(mapping, Json{{"isolationRequested", true}});
        flow.panel.setRestart(true, "mig-1");
        return flow.startChrome();
    }
    // The running instance on the separated data directory of `id`, or on the shared one.
    std::optional<std::int32_t> runningInstance(const std::optional<std::string>& id) {
        const std::string switch_ = "--user-data-dir=" + (id ? flow.isolatedRoot() / *id : flow.chromeRoot()).string();
        const auto running = flow.chromeInstances();
        std::optional<std::int32_t> found;
        for (const Json& event : flow.chromeEvents()) {
            const auto arguments = event.value("arguments", std::vector<std::string>{});
            const std::int32_t pid = event.value("pid", 0);
            if (event.value("event", "") == "start" && !arguments.empty() && arguments[0] == switch_ &&
                std::find(running.begin(), running.end(), pid) != running.end())
                found = pid;
        }
        return found;
    }

    FlowMac flow;
};

TEST_F(SeparationFlowTest, AgreedWithThePanelThenACertificateChangeRestartsOnlyItsProfile) {
    flow.addChromeProfiles({{"Default", "Persona"}, {"Profile 1", "Trabajo"}, {"Profile 2", "Casa"}});
    flow.writePairedRecord({{kP1, "Profile 1"}, {kP2, "Profile 2"}}, Json{{"isolationRequested", true}});
    const std::int32_t shared = flow.startChrome();

    // The panel is not ready: nothing moves, Chrome stays, the profiles are not synchronized.
    flow.panel.setRestart(false);
    ASSERT_EQ(flow.run("check"), 0) << flow.terminal().joined();
    EXPECT_EQ(flow.terminal().output, std::vector<std::string>{kPendingLine});
    EXPECT_EQ(panelPaths(), std::vector<std::string>{"/restart"});
    EXPECT_EQ(flow.panel.bodies("/restart"), std::vector<Json>{(Json{{"scope", "migration"}})});
    EXPECT_EQ(flow.chromeInstances(), std::vector<std::int32_t>{shared});
    EXPECT_EQ(flow.record()["chromeRestartMode"], "migration");
    EXPECT_FALSE(flow.record().contains("isolationMoving"));
    EXPECT_FALSE(std::filesystem::exists(flow.isolatedRoot()));

    // The panel agrees on the next pass.
    flow.panel.clearRequests();
    flow.terminal().output.clear();
    flow.panel.setRestart(true, "mig-1");
    ASSERT_EQ(flow.run("check"), 0) << flow.terminal().joined();

    const auto paths = panelPaths();
    ASSERT_GE(paths.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(paths.begin(), paths.begin() + 3),
              (std::vector<std::string>{"/restart", "/restart/mig-1/closing", "/restart/mig-1/finished"}));
    EXPECT_EQ(flow.panel.bodies("/restart"), std::vector<Json>{(Json{{"scope", "migration"}})});
    EXPECT_EQ(std::count(paths.begin(), paths.end(), "/plan"), 2) << "each separated profile is synchronized";
    EXPECT_EQ(std::count(flow.terminal().output.begin(), flow.terminal().output.end(), kSeparatedLine), 1);

    EXPECT_TRUE(separated(kP1, "Profile 1"));
    EXPECT_TRUE(separated(kP2, "Profile 2"));
    EXPECT_TRUE(std::filesystem::exists(flow.chromeRoot() / "Default" / "Preferences"));
    EXPECT_TRUE(std::filesystem::exists(flow.support() / "profile-migration-backup.json"));
    EXPECT_TRUE(std::filesystem::exists(launcher("Trabajo") / "Contents/MacOS/launch"));
    EXPECT_TRUE(std::filesystem::exists(launcher("Casa") / "Contents/Info.plist"));

    const auto instances = flow.chromeInstances();
    EXPECT_EQ(std::count(instances.begin(), instances.end(), shared), 0) << "Chrome was not quit";
    EXPECT_EQ(flow.chromeCommandLines(),
              (CommandLines{ownInstance(kP1, "Profile 1"), ownInstance(kP2, "Profile 2"), sharedInstance()}));

    Json record = flow.record();
    EXPECT_EQ(record["isolationVersion"], 1);
    EXPECT_EQ(record["profileNames"], (Json{{kP1, "Trabajo"}, {kP2, "Casa"}}));
    for (const char* key : {"isolationMoving", "chromeRestartId", "chromeRestartMode", "chromeRestartProfile"})
        EXPECT_FALSE(record.contains(key)) << key;

    // A certificate for the first profile: only its own Chrome is asked for and restarted.
    const auto first = runningInstance(kP1);
    const auto second = runningInstance(kP2);
    const auto sharedAgain = runningInstance(std::nullopt);
    ASSERT_TRUE(first && second && sharedAgain);
    flow.setPlan(Json::array({flow.assign(kP1, "c1", "ANA GARCIA")}));
    flow.panel.clearRequests();
    flow.panel.setRestart(true, "r-2");
    ASSERT_EQ(flow.run("sync"), 0) << flow.terminal().joined();

    EXPECT_EQ(flow.panel.bodies("/restart"), std::vector<Json>{(Json{{"scope", "profile"}, {"profileIds", {kP1}}})});
    EXPECT_EQ(flow.chromeInstances().size(), 3u);
    EXPECT_NE(runningInstance(kP1), first) << "the first profile's Chrome was not restarted";
    EXPECT_EQ(runningInstance(kP2), second) << "the second profile's Chrome was restarted";
    EXPECT_EQ(runningInstance(std::nullopt), sharedAgain) << "the shared Chrome was restarted";
    EXPECT_EQ(flow.chromeStarts().back(), ownInstance(kP1, "Profile 1"));
    EXPECT_EQ(flow.record()["installed"], (Json{{kP1, "c1"}}));
    EXPECT_FALSE(flow.record().contains("chromeRestartId"));
}

// With Chrome closed the separation needs no agreement: one pass, no restart request, and with
// no profile left behind the shared Chrome is not started.
TEST_F(SeparationFlowTest, WithChromeClosedItRunsInOnePassAndLeavesTheSharedChromeClosed) {
    flow.addChromeProfiles({{"Profile 1", "Trabajo"}, {"Profile 2", "Casa"}});
    flow.writePairedRecord({{kP1, "Profile 1"}, {kP2, "Profile 2"}}, Json{{"isolationRequested", true}});

    ASSERT_EQ(flow.run("sync"), 0) << flow.terminal().joined();

    EXPECT_EQ(panelPaths(), (std::vector<std::string>{"/plan", "/plan"}));
    EXPECT_TRUE(flow.terminal().output.empty()) << "the periodic pass prints nothing";
    EXPECT_TRUE(separated(kP1, "Profile 1"));
    EXPECT_TRUE(separated(kP2, "Profile 2"));
    EXPECT_EQ(flow.chromeStarts(), (CommandLines{ownInstance(kP1, "Profile 1"), ownInstance(kP2, "Profile 2")}));
    const Json localState = core::parseJson(testing::readFile(flow.chromeRoot() / "Local State"));
    EXPECT_TRUE(localState["profile"]["info_cache"].empty());
    EXPECT_EQ(flow.record()["isolationVersion"], 1);
}

// Every refusal that can be known while Chrome is open is found before the panel is asked:
// the user's Chrome is never quit for it, on this pass or any later one.
struct EarlyRefusal {
    const char* what;
    Json mapping;
    std::function<void(FlowMac&)> prepare;
};

void PrintTo(const EarlyRefusal& refusal, std::ostream* out) { *out << refusal.what; }

class EarlyRefusalFlowTest : public SeparationFlowTest, public ::testing::WithParamInterface<EarlyRefusal> {};

TEST_P(EarlyRefusalFlowTest, NeverClosesChrome) {
    const EarlyRefusal& c = GetParam();
    const std::int32_t shared = sharedChromeOpenForSeparation(c.mapping);
    if (c.prepare) c.prepare(flow);
    const Path journal = flow.support() / "profile-migration-backup.json";
    const bool journalBefore = std::filesystem::exists(journal);

    for (const char* command : {"check", "sync"}) {
        EXPECT_EQ(flow.run(command), 1) << command;
        EXPECT_FALSE(asked("/restart")) << command;
        EXPECT_EQ(flow.chromeInstances(), std::vector<std::int32_t>{shared}) << command;
        EXPECT_EQ(quits(), 0u) << command;
    }
    ASSERT_FALSE(flow.terminal().output.empty());
    EXPECT_EQ(flow.terminal().output.back(), kMigrationLine);
    EXPECT_FALSE(flow.record().contains("chromeRestartId"));
    EXPECT_FALSE(flow.record().contains("isolationMoving"));
    EXPECT_TRUE(std::filesystem::exists(flow.chromeRoot() / "Profile 1" / "Preferences"));
    EXPECT_EQ(std::filesystem::exists(journal), journalBefore);
}

const Json kTwoProfiles = {{kP1, "Profile 1"}, {kP2, "Profile 2"}};

void plantedLink(const Path& from, const Path& to) {
    std::filesystem::create_directories(to);
    std::filesystem::create_directories(from.parent_path());
    std::filesystem::create_directory_symlink(to, from);
}

std::string refusalName(const ::testing::TestParamInfo<EarlyRefusal>& info) {
    static const char* const kNames[] = {"IdNotAUuid",      "IdsDifferingInCase", "TargetPresent", "JournalOfAnotherMapping",
                                         "StoreFolderLink", "LauncherFolderLink", "ForeignBundle"};
    return kNames[info.index];
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, EarlyRefusalFlowTest,
    ::testing::Values(
        EarlyRefusal{"a panel profile id that is not a UUID", {{"perfil-1", "Profile 1"}, {kP2, "Profile 2"}}, nullptr},
        EarlyRefusal{"two ids that differ only in letter case",
                     {{"aaaaaaaa-1111-4111-8111-111111111111", "Profile 1"}, {"AAAAAAAA-1111-4111-8111-111111111111", "Profile 2"}},
                     nullptr},
        EarlyRefusal{"a target folder already present", kTwoProfiles,
                     [](FlowMac& flow) { std::filesystem::create_directories(flow.isolatedRoot() / kP2 / "Profile 2"); }},
        EarlyRefusal{"a journal of another mapping, as an earlier pairing leaves it", kTwoProfiles,
                     [](FlowMac& flow) {
                         testing::writeFile(flow.support() / "profile-migration-backup.json",
                                            core::serialize(Json{{"localState", "e30="}, {"mapping", {{kP3, "Profile 1"}}}}));
                     }},
        EarlyRefusal{"the separated profiles' folder planted as a link elsewhere", kTwoProfiles,
                     [](FlowMac& flow) { plantedLink(flow.isolatedRoot(), flow.home() / "elsewhere"); }},
        EarlyRefusal{"the launcher folder planted as a link elsewhere", kTwoProfiles,
                     [](FlowMac& flow) {
                         plantedLink(flow.home() / "Applications/Vorrel Profiles", flow.home() / "elsewhere");
                     }},
        EarlyRefusal{"a foreign application with a launcher's name", kTwoProfiles,
                     [](FlowMac& flow) {
                         testing::writeFile(flow.home() / "Applications/Vorrel Profiles/Vorrel · Casa.app/Contents/Info.plist",
                                            core::plistXml(Json{{"CFBundleIdentifier", "com.example.casa"}}));
                     }}),
    refusalName);

// A move that fails once Chrome is closed, wherever it fails: the folders already moved go
// back, the journal and "isolationMoving" go with them, the shared Chrome comes back with its
// last session (and rewrites its Local State, as a real one does), and the panel hears the
// restart is off before the failure is reported. The next pass, asked again, separates from the
// Local State as Chrome left it.
struct FailedMove {
    const char* what;
    // The file operation that fails, by how its description ("move …", "write …") begins and
    // ends, and its number among those that match.
    std::string begins;
    std::string ends;
    int occurrence;
};

void PrintTo(const FailedMove& failed, std::ostream* out) { *out << failed.what; }

std::string failedMoveName(const ::testing::TestParamInfo<FailedMove>& info) {
    static const char* const kNames[] = {"FirstMove", "SecondMove", "OwnLocalState", "SharedLocalState"};
    return kNames[info.index];
}

class FailedMoveFlowTest : public SeparationFlowTest, public ::testing::WithParamInterface<FailedMove> {};

TEST_P(FailedMoveFlowTest, ReopensChromeAndALaterPassSeparates) {
    const FailedMove& c = GetParam();
    sharedChromeOpenForSeparation();
    const Path journal = flow.support() / "profile-migration-backup.json";
    int seen = 0;
    flow.files().onMutation = [&](const std::string& what) {
        if (what.starts_with(c.begins) && what.ends_with(c.ends) && ++seen == c.occurrence) throw platform::FileError("injected failure: " + what);
    };

    EXPECT_EQ(flow.run("check"), 1);
    ASSERT_GE(seen, c.occurrence) << "the fault was never reached";
    EXPECT_EQ(panelPaths(), (std::vector<std::string>{"/restart", "/restart/mig-1/closing", "/restart/mig-1/cancel"}));
    EXPECT_EQ(quits(), 1u);
    EXPECT_EQ(flow.chromeCommandLines(), CommandLines{sharedInstance()}) << "Chrome is open again on its data directory";
    for (const char* folder : {"Profile 1", "Profile 2"})
        EXPECT_TRUE(std::filesystem::exists(flow.chromeRoot() / folder / "Preferences")) << folder << " is back";
    Json record = flow.record();
    EXPECT_FALSE(record.contains("chromeRestartId"));
    EXPECT_FALSE(record.contains("isolationMoving"));
    EXPECT_FALSE(std::filesystem::exists(journal));
    const Json localState = core::parseJson(testing::readFile(flow.chromeRoot() / "Local State"));
    EXPECT_TRUE(localState.contains("user_experience_metrics")) << "the reopened Chrome rewrote its Local State";

    // Later passes, with the panel's go-ahead, finish the separation from that Local State.
    flow.files().onMutation = nullptr;
    flow.panel.clearRequests();
    flow.panel.setRestart(true, "mig-2");
    ASSERT_EQ(flow.run("check"), 0) << flow.terminal().joined();
    EXPECT_EQ(panelPaths(), (std::vector<std::string>{"/restart", "/restart/mig-2/closing", "/restart/mig-2/finished",
                                                       "/plan", "/plan"}));
    EXPECT_TRUE(separated(kP1, "Profile 1"));
    EXPECT_TRUE(separated(kP2, "Profile 2"));
    EXPECT_EQ(flow.chromeCommandLines(),
              (CommandLines{ownInstance(kP1, "Profile 1"), ownInstance(kP2, "Profile 2"), sharedInstance()}));
    const Json own = core::parseJson(testing::readFile(flow.isolatedRoot() / kP1 / "Local State"));
    EXPECT_EQ(own["profile"]["info_cache"]["Profile 1"]["name"], "Trabajo");
    EXPECT_TRUE(own.contains("user_experience_metrics")) << "derived from the Local State Chrome rewrote";
    ASSERT_EQ(flow.run("sync"), 0) << flow.terminal().joined();
}

INSTANTIATE_TEST_SUITE_P(
    Failures, FailedMoveFlowTest,
    ::testing::Values(FailedMove{"the first move", "move ", "", 1}, FailedMove{"the second move, after one", "move ", "", 2},
                      FailedMove{"the first profile's own Local State", "write ", "/Local State", 1},
                      FailedMove{"the shared Local State, after every move", "write ", "/Local State", 3}),
    failedMoveName);

// The separation quits every Chrome instance, also one the person runs on a data directory of
// their own; whether the move succeeds or fails, that instance comes back on its directory.
class OtherDataDirectoryFlowTest : public SeparationFlowTest, public ::testing::WithParamInterface<bool> {};

TEST_P(OtherDataDirectoryFlowTest, ItsChromeComesBackOnIt) {
    const bool moveFails = GetParam();
    sharedChromeOpenForSeparation();
    const Path other = flow.home() / "Chrome de pruebas";
    std::filesystem::create_directories(other);
    flow.startChrome(other);
    if (moveFails)
        flow.files().onMutation = [](const std::string& what) {
            if (what.starts_with("move ")) throw platform::FileError("injected failure: " + what);
        };

    EXPECT_EQ(flow.run("check"), moveFails ? 1 : 0) << flow.terminal().joined();
    EXPECT_EQ(quits(), 2u);
    const auto running = flow.chromeCommandLines();
    const std::vector<std::string> otherAgain{"--user-data-dir=" + other.string(), "--restore-last-session"};
    EXPECT_EQ(std::count(running.begin(), running.end(), otherAgain), 1) << "the other data directory's Chrome is back";
    EXPECT_EQ(std::count(running.begin(), running.end(), sharedInstance()), 1);
    EXPECT_FALSE(flow.record().contains("chromeRestartDirectories"));
}

INSTANTIATE_TEST_SUITE_P(Moves, OtherDataDirectoryFlowTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Failing" : "Succeeding"; });

// Launchers that cannot be made once the profiles moved: every profile is opened in its own
// instance, the restart is finished, "open-profiles" works, and the launchers are made by a
// later pass once they can be.
TEST_F(SeparationFlowTest, LaunchersThatCannotBeMadeKeepNoProfileClosed) {
    sharedChromeOpenForSeparation();
    // A file where the launcher folder goes: nothing can be created in it, not even by root.
    testing::writeFile(flow.home() / "Applications/Vorrel Profiles", "not a folder");

    EXPECT_EQ(flow.run("check"), 1);
    EXPECT_TRUE(asked("/restart/mig-1/finished"));
    EXPECT_EQ(flow.chromeCommandLines(),
              (CommandLines{ownInstance(kP1, "Profile 1"), ownInstance(kP2, "Profile 2"), sharedInstance()}));
    Json record = flow.record();
    EXPECT_EQ(record["isolationVersion"], 1);
    for (const char* key : {"chromeRestartId", "chromeRestartMode", "chromeRestartProfile", "isolationMoving"})
        EXPECT_FALSE(record.contains(key)) << key;
    EXPECT_TRUE(core::isTrue(record, "launchersPending"));

    // The user quits both profiles; at the next login they come back.
    for (const auto& id : {kP1, kP2}) {
        const auto instance = runningInstance(id);
        ASSERT_TRUE(instance);
        flow.quitChrome(*instance);
    }
    EXPECT_EQ(flow.run("open-profiles"), 0) << flow.terminal().joined();
    EXPECT_TRUE(runningInstance(kP1).has_value());
    EXPECT_TRUE(runningInstance(kP2).has_value());

    std::filesystem::remove(flow.home() / "Applications/Vorrel Profiles");
    ASSERT_EQ(flow.run("sync"), 0) << flow.terminal().joined();
    EXPECT_TRUE(std::filesystem::exists(launcher("Trabajo") / "Contents/MacOS/launch"));
    EXPECT_TRUE(std::filesystem::exists(launcher("Casa") / "Contents/Info.plist"));
    EXPECT_FALSE(flow.record().contains("launchersPending"));
}

// Display names that are no file names as they stand (too long for one, control characters)
// still give every profile its launcher, and Chrome comes back.
TEST_F(SeparationFlowTest, DisplayNamesThatAreNoFileNamesStillGiveLaunchers) {
    const std::string longName(300, 'n');
    flow.addChromeProfiles({{"Profile 1", longName}, {"Profile 2", std::string("Ca\x01sa\0x", 7)}});
    flow.writePairedRecord({{kP1, "Profile 1"}, {kP2, "Profile 2"}}, Json{{"isolationRequested", true}});
    flow.panel.setRestart(true, "mig-1");
    flow.startChrome();

    ASSERT_EQ(flow.run("check"), 0) << flow.terminal().joined();
    EXPECT_EQ(flow.chromeCommandLines(), (CommandLines{ownInstance(kP1, "Profile 1"), ownInstance(kP2, "Profile 2")}));
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(flow.home() / "Applications/Vorrel Profiles")) {
        names.push_back(entry.path().filename().string());
        EXPECT_LE(names.back().size(), 255u);
        const Json plist = core::parsePlist(testing::readFile(entry.path() / "Contents/Info.plist"));
        EXPECT_EQ(plist["CFBundleName"].get<std::string>() + ".app", names.back());
    }
    std::sort(names.begin(), names.end());
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0], "Vorrel · Ca sa x.app");
    EXPECT_EQ(names[1], "Vorrel · " + std::string(255 - std::string("Vorrel · .app").size(), 'n') + ".app");
}

// Chrome profile names that are one file name on a Mac volume ("Ana" and "ana", "José"
// composed and decomposed) still give each separated profile a launcher of its own, and later
// passes go on without a refusal.
TEST_F(SeparationFlowTest, NamesOneFileOnAMacVolumeGiveEachProfileItsOwnLauncher) {
    flow.addChromeProfiles({{"Profile 1", "Ana"}, {"Profile 2", "ana"}, {"Profile 3", "Jos\u00e9"}, {"Profile 4", "Jose\u0301"}});
    const std::string kP4 = "44444444-4444-4444-8444-444444444444";
    flow.writePairedRecord({{kP1, "Profile 1"}, {kP2, "Profile 2"}, {kP3, "Profile 3"}, {kP4, "Profile 4"}},
                           Json{{"isolationRequested", true}});
    flow.panel.setRestart(true, "mig-1");
    flow.startChrome();

    ASSERT_EQ(flow.run("check"), 0) << flow.terminal().joined();
    std::set<std::string> onAMac;
    for (const auto& entry : std::filesystem::directory_iterator(flow.home() / "Applications/Vorrel Profiles"))
        onAMac.insert(platform::text::volumeNameKey(entry.path().filename().string()));
    EXPECT_EQ(onAMac.size(), 4u);
    EXPECT_TRUE(std::filesystem::exists(launcher("Ana · Profile 1") / "Contents/MacOS/launch"));
    EXPECT_TRUE(std::filesystem::exists(launcher("Jose\u0301 · Profile 4") / "Contents/MacOS/launch"));
    EXPECT_FALSE(flow.record().contains("launchersPending"));
    EXPECT_EQ(flow.run("sync"), 0) << flow.terminal().joined();
}

class SeparatedRepairingFlowTest : public SeparationFlowTest {
protected:
    // A Mac separated in one pass with Chrome closed, each profile with its certificate, the
    // pairing then revoked by the panel.
    void separatedThenRevoked() {
        flow.addChromeProfiles({{"Default", "Persona"}, {"Profile 1", "Trabajo"}, {"Profile 2", "Casa"}});
        flow.writePairedRecord({{kP1, "Profile 1"}, {kP2, "Profile 2"}}, Json{{"isolationRequested", true}});
        flow.setPlan(Json::array({flow.assign(kP1, "c1", "ANA GARCIA"), flow.assign(kP2, "c2", "LUIS PEREZ")}));
        flow.panel.setRestart(true, "r-1");
        ASSERT_EQ(flow.run("check"), 0) << flow.terminal().joined();
        ASSERT_EQ(flow.record()["installed"], (Json{{kP1, "c1"}, {kP2, "c2"}})) << flow.terminal().joined() << flow.record();
        flow.panel.revokeToken(FlowMac::kToken);
        flow.terminal().output.clear();
        flow.panel.clearRequests();
    }
    void enrol(const Json& profiles) {
        flow.panel.addEnrollment("CODE-2", {"new-token", profiles});
        flow.panel.acceptToken("new-token");
        flow.terminal().addInput("CODE-2");
    }
    bool contains(const std::string& line) {
        const auto& output = flow.terminal().output;
        return std::find(output.begin(), output.end(), line) != output.end();
    }
};

// The panel pairs the Mac again with the same profiles: each separated profile carries on with
// its data directory, certificate and launcher, without a new separation or a restart.
TEST_F(SeparatedRepairingFlowTest, TheSameProfilesCarryOnAsBefore) {
    separatedThenRevoked();
    const Json before = flow.record();
    const auto running = flow.chromeCommandLines();
    enrol(Json::array({{{"id", kP2}, {"label", "Perfil casa"}}, {{"id", kP1}, {"label", "Perfil trabajo"}}}));

    ASSERT_EQ(flow.run("setup"), 0) << flow.terminal().joined();

    EXPECT_TRUE(contains(std::string(core::messages::kAllAutomaticLine)));
    EXPECT_TRUE(contains(core::messages::automaticLine("Trabajo")));
    EXPECT_TRUE(contains(core::messages::automaticLine("Casa")));
    const Json record = flow.record();
    for (const char* key : {"isolationVersion", "profileNames", "mapping", "installed", "ownedCertificates"})
        EXPECT_EQ(record[key], before[key]) << key;
    EXPECT_EQ(record["token"], "new-token");
    EXPECT_FALSE(asked("/restart")) << "nothing to separate or reinstall";
    EXPECT_EQ(flow.chromeCommandLines(), running);
    for (const auto& [id, folder] : {std::pair{kP1, "Profile 1"}, std::pair{kP2, "Profile 2"}})
        EXPECT_TRUE(separated(id, folder));
    EXPECT_TRUE(std::filesystem::exists(launcher("Trabajo") / "Contents/MacOS/launch"));
    EXPECT_EQ(flow.keychainFingerprints().size(), 2u);
    const auto reports = flow.reports();
    ASSERT_FALSE(reports.empty());
    for (const auto& report : reports) EXPECT_EQ(report[1], "installed");
}

// A new pairing that no longer lists a separated profile says so and loses nothing of it; a
// panel profile that was never separated is tied as any new pairing ties it, to a profile of
// the shared data directory, and the next pass, agreed with the panel, moves it into a data
// directory of its own, quitting and reopening only the shared Chrome.
TEST_F(SeparatedRepairingFlowTest, ANewPanelProfileIsTiedAndSeparatedRestartingOnlyTheSharedChrome) {
    separatedThenRevoked();
    const std::string preferences = flow.preferencesBytes("Profile 2", kP2);
    // The person made a profile of their own in the shared Chrome meanwhile.
    const auto sharedBefore = runningInstance(std::nullopt);
    ASSERT_TRUE(sharedBefore);
    flow.quitChrome(*sharedBefore);
    Json localState = core::parseJson(testing::readFile(flow.chromeRoot() / "Local State"));
    localState["profile"]["info_cache"]["Profile 3"] = {{"name", "Nuevo"}};
    testing::writeFile(flow.chromeRoot() / "Local State", core::serialize(localState));
    flow.writePreferences("Profile 3", Json{{"profile", {{"name", "Nuevo"}}}});
    const std::int32_t shared = flow.startChrome(flow.chromeRoot());
    const auto first = runningInstance(kP1);
    const auto second = runningInstance(kP2);
    ASSERT_TRUE(first && second);
    enrol(Json::array({{{"id", kP1}, {"label", "Perfil trabajo"}}, {{"id", kP3}, {"label", "Nuevo"}}}));
    flow.panel.setRestart(true, "r-3");

    ASSERT_EQ(flow.run("setup"), 0) << flow.terminal().joined();

    EXPECT_TRUE(contains(std::string(core::messages::kAllAutomaticLine)));
    EXPECT_TRUE(contains(core::messages::automaticLine("Trabajo")));
    EXPECT_TRUE(contains(core::messages::automaticLine("Nuevo")));
    EXPECT_TRUE(contains(core::messages::droppedProfileLine("Casa")));
    const Json record = flow.record();
    EXPECT_EQ(record["mapping"], (Json{{kP1, "Profile 1"}, {kP3, "Profile 3"}}));
    EXPECT_EQ(record["isolationVersion"], 1);
    EXPECT_EQ(record["profileNames"][kP3], "Nuevo");
    for (const char* key : {"chromeRestartId", "chromeRestartMode", "isolationMoving"})
        EXPECT_FALSE(record.contains(key)) << key;
    EXPECT_EQ(flow.panel.bodies("/restart"), std::vector<Json>{(Json{{"scope", "migration"}})});
    EXPECT_TRUE(asked("/restart/r-3/finished"));

    EXPECT_TRUE(separated(kP3, "Profile 3"));
    EXPECT_TRUE(std::filesystem::exists(flow.chromeRoot() / "Default" / "Preferences")) << "the unmapped profile stays";
    const Json own = core::parseJson(testing::readFile(flow.isolatedRoot() / kP3 / "Local State"));
    EXPECT_EQ(own["profile"]["info_cache"].size(), 1u);
    EXPECT_EQ(own["profile"]["info_cache"]["Profile 3"]["name"], "Nuevo");
    const Json sharedState = core::parseJson(testing::readFile(flow.chromeRoot() / "Local State"));
    EXPECT_FALSE(sharedState["profile"]["info_cache"].contains("Profile 3"));
    const Json journal = core::parseJson(testing::readFile(flow.support() / "profile-migration-backup.json"));
    EXPECT_EQ(journal["mapping"], (Json{{kP1, "Profile 1"}, {kP2, "Profile 2"}})) << "the first separation's step stays";
    ASSERT_EQ(journal["additions"].size(), 1u);
    EXPECT_EQ(journal["additions"][0]["mapping"], (Json{{kP3, "Profile 3"}}));

    EXPECT_EQ(runningInstance(kP1), first) << "a separated profile's Chrome was restarted";
    EXPECT_EQ(runningInstance(kP2), second) << "the profile left out keeps running";
    const auto sharedAfter = runningInstance(std::nullopt);
    ASSERT_TRUE(sharedAfter) << "the shared Chrome is open again";
    EXPECT_NE(*sharedAfter, shared);
    EXPECT_TRUE(runningInstance(kP3).has_value());
    EXPECT_TRUE(std::filesystem::exists(launcher("Nuevo") / "Contents/MacOS/launch"));
    EXPECT_TRUE(std::filesystem::exists(launcher("Casa") / "Contents/MacOS/launch"));
    EXPECT_EQ(flow.preferencesBytes("Profile 2", kP2), preferences);
    EXPECT_EQ(flow.keychainFingerprints().size(), 2u) << "the certificate of the profile left out stays";

    // The next passes synchronize the new profile in its own data directory.
    flow.panel.clearRequests();
    flow.setPlan(Json::array({flow.assign(kP1, "c1", "ANA GARCIA"), flow.assign(kP3, "c3", "EVA NUEVA")}));
    flow.panel.setRestart(true, "r-4");
    ASSERT_EQ(flow.run("sync"), 0) << flow.terminal().joined();
    EXPECT_EQ(flow.panel.bodies("/restart"), std::vector<Json>{(Json{{"scope", "profile"}, {"profileIds", {kP3}}})});
    EXPECT_EQ(flow.record()["installed"], (Json{{kP1, "c1"}, {kP3, "c3"}}));
}

// While the panel does not agree yet, the new profile stays in the shared data directory: it is
// not opened in a data directory of its own (where Chrome would make an empty profile), the
// separated profiles go on being synchronized, and the move waits for the panel.
TEST_F(SeparatedRepairingFlowTest, ANewPanelProfileWaitsForThePanelInTheSharedDataDirectory) {
    separatedThenRevoked();
    enrol(Json::array({{{"id", kP1}, {"label", "Perfil trabajo"}}, {{"id", kP3}, {"label", "Persona"}}}));
    flow.panel.setRestart(false);
    const auto shared = runningInstance(std::nullopt);
    ASSERT_TRUE(shared);

    ASSERT_EQ(flow.run("setup"), 0) << flow.terminal().joined();
    EXPECT_TRUE(contains(core::messages::automaticLine("Persona")));
    EXPECT_TRUE(contains(kPendingLine));
    EXPECT_EQ(flow.record()["mapping"], (Json{{kP1, "Profile 1"}, {kP3, "Default"}}));
    EXPECT_EQ(flow.panel.bodies("/restart"), std::vector<Json>{(Json{{"scope", "migration"}})});
    EXPECT_EQ(runningInstance(std::nullopt), shared) << "the shared Chrome was quit without the panel's go-ahead";
    EXPECT_TRUE(std::filesystem::exists(flow.chromeRoot() / "Default" / "Preferences"));
    EXPECT_TRUE(asked("/plan")) << "the separated profile is synchronized meanwhile";

    flow.quitChrome(*runningInstance(kP1));
    EXPECT_EQ(flow.run("open-profiles"), 0) << flow.terminal().joined();
    EXPECT_TRUE(runningInstance(kP1).has_value());
    EXPECT_FALSE(runningInstance(kP3).has_value());
    EXPECT_FALSE(std::filesystem::exists(flow.isolatedRoot() / kP3 / "Default"));
    EXPECT_EQ(flow.run({"open-profile", kP3}), 1);
    EXPECT_FALSE(std::filesystem::exists(flow.isolatedRoot() / kP3 / "Default"));

    flow.panel.setRestart(true, "r-5");
    ASSERT_EQ(flow.run("sync"), 0) << flow.terminal().joined();
    EXPECT_TRUE(separated(kP3, "Default"));
    EXPECT_TRUE(runningInstance(kP3).has_value());
    EXPECT_FALSE(runningInstance(std::nullopt).has_value()) << "no profile is left in the shared data directory";
}

// A new panel profile whose name matches none is asked for by number, among the profiles of
// the shared data directory only.
TEST_F(SeparatedRepairingFlowTest, ANewPanelProfileWithoutAMatchIsAskedForAmongTheSharedProfiles) {
    separatedThenRevoked();
    enrol(Json::array({{{"id", kP1}, {"label", "Perfil trabajo"}}, {{"id", kP3}, {"label", "Otra cosa"}}}));
    flow.terminal().addInput("1");
    flow.panel.setRestart(false);

    ASSERT_EQ(flow.run("setup"), 0) << flow.terminal().joined();
    EXPECT_FALSE(contains(std::string(core::messages::kAllAutomaticLine)));
    EXPECT_TRUE(contains("1. Persona"));
    EXPECT_TRUE(contains(std::string(core::messages::kNumberPrompt)));
    for (const std::string& line : flow.terminal().output) EXPECT_FALSE(line.ends_with(". Trabajo")) << line;
    EXPECT_EQ(flow.record()["mapping"], (Json{{kP1, "Profile 1"}, {kP3, "Default"}}));
}

// The panel's labels and machine names reach the terminal without their control characters
// (the start of every escape sequence) on a separated Mac too.
TEST_F(SeparatedRepairingFlowTest, PanelNamesReachTheTerminalWithoutControlCharacters) {
    separatedThenRevoked();
    enrol(Json::array({{{"id", kP1}, {"label", "Trabajo\x1b[2J"}, {"machine", "Mac\x1b]0;x\x07"}},
                       {{"id", kP2}, {"label", "Casa"}}}));

    ASSERT_EQ(flow.run("setup"), 0) << flow.terminal().joined();

    for (const std::string& line : flow.terminal().output)
        EXPECT_EQ(line.find_first_of("\x1b\x07"), std::string::npos) << line;
    EXPECT_TRUE(contains(core::messages::remoteProfileLine("Mac\xEF\xBF\xBD]0;x\xEF\xBF\xBD", "Trabajo\xEF\xBF\xBD[2J")));
}

}  // namespace
}  // namespace vorrel::flows
