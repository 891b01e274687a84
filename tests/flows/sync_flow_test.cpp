// Synchronization passes end to end: "check" and "sync" run in-process as the agent runs them,
// against the HTTPS test panel, the simulated Chrome and the sim keychain.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <set>

#include "core/base64.hpp"
#include "core/errors.hpp"
#include "core/messages.hpp"
#include "core/plist.hpp"
#include "flow_fixture.hpp"
#include "keychain/partitions.hpp"
#include "platform/posix/posix_files.hpp"
#include "platform/sim/keychain/sim_keychain.hpp"
#include "testing/pki.hpp"

namespace vorrel::flows {
namespace {

const std::string kP1 = "11111111-1111-4111-8111-111111111111";
const std::string kP2 = "22222222-2222-4222-8222-222222222222";
const std::string kP3 = "33333333-3333-4333-8333-333333333333";
const std::vector<std::string> kPatterns = core::kGatewayOriginRules;
const std::string kWaitingLine =
    std::string(core::messages::kWaitingLine);
const std::string kReopenLine = std::string(core::messages::kReopenPendingLine);
const std::string kReviewLine = std::string(core::messages::kReviewLine);
const std::vector<std::string> kRestoreSession = {"--restore-last-session"};

using Reports = std::vector<std::vector<Json>>;

long count(const std::vector<std::string>& lines, const std::string& line) {
    return std::count(lines.begin(), lines.end(), line);
}

bool contains(const std::vector<std::string>& values, const std::string& value) {
    return std::find(values.begin(), values.end(), value) != values.end();
}

Json rulesOf(const Json& preferences) {
    return preferences.at("profile").at("content_settings").at("exceptions").at("auto_select_certificate");
}

Json ruleFor(const std::string& subject, const std::string& issuer) {
    return Json{{"setting", {{"filters", Json::array({{{"SUBJECT", {{"CN", subject}}}, {"ISSUER", {{"CN", issuer}}}}})}}}};
}

std::vector<std::string> paths(const FlowMac& flow) { return flow.panel.paths(); }

// Two Chrome profiles of the shared data directory with Chromium's own "Preferences", paired
// with two panel profiles, each of which the panel can assign one certificate.
class TwoProfileFlow {
protected:
    explicit TwoProfileFlow(FlowOptions options = {}) : flow(options) {
        flow.addChromeProfiles({{"Default", "Persona"}, {"Profile 1", "Trabajo"}});
        flow.writePairedRecord({{kP1, "Default"}, {kP2, "Profile 1"}});
        a1 = flow.assign(kP1, "c1", "ANA GARCIA");
        a2 = flow.assign(kP2, "c2", "LUIS PEREZ");
    }
    std::string expectedIssuer() const { return flow.panel.certificate("c1")->issuerCN; }

    FlowMac flow;
    Json a1;
    Json a2;
};

class SyncFlowTest : public ::testing::Test, protected TwoProfileFlow {};

// The same flows on the simulated Mac and on the machine of fakes that other tests may prefer.
class EveryMacSyncFlowTest : public ::testing::TestWithParam<FlowOptions>, protected TwoProfileFlow {
protected:
    EveryMacSyncFlowTest() : TwoProfileFlow(GetParam()) {}
};

TEST_F(SyncFlowTest, FirstCheckInstallsEverythingAndTheNextPassOnlyConfirms) {
    flow.setPlan(Json::array({a1, a2}));
    const std::string original = FlowMac::fixturePreferences();

    ASSERT_EQ(flow.run("check"), 0) << flow.terminal().joined();

    const auto present = flow.keychainFingerprints();
    EXPECT_TRUE(contains(present, a1["fingerprint"].get<std::string>())) << "c1 not imported";
    EXPECT_TRUE(contains(present, a2["fingerprint"].get<std::string>())) << "c2 not imported";

    const std::vector<std::pair<std::string, std::string>> profiles = {{"Default", "ANA GARCIA"}, {"Profile 1", "LUIS PEREZ"}};
    for (const auto& [folder, subject] : profiles) {
        const std::string bytes = flow.preferencesBytes(folder);
        Json written = core::parseJson(bytes);
        EXPECT_EQ(bytes, core::serialize(written)) << folder << ": not compact with sorted keys";
        for (const std::string& pattern : kPatterns)
            EXPECT_EQ(rulesOf(written).value(pattern, Json()), ruleFor(subject, expectedIssuer())) << folder << " " << pattern;
        // Without the two rules, the file is Chromium's own, member for member.
        Json& rules = written["profile"]["content_settings"]["exceptions"]["auto_select_certificate"];
        for (const std::string& pattern : kPatterns) rules.erase(pattern);
        EXPECT_EQ(core::serialize(written), core::serialize(core::parseJson(original))) << folder;
    }

    const Json record = flow.record();
    EXPECT_EQ(record["installed"], (Json{{kP1, "c1"}, {kP2, "c2"}}));
    EXPECT_EQ(record["profileFingerprints"], (Json{{kP1, a1["fingerprint"].get<std::string>()}, {kP2, a2["fingerprint"].get<std::string>()}}));
    EXPECT_EQ(record["ruleRevisions"], (Json{{kP1, 2}, {kP2, 2}}));
    const auto owned = record["ownedCertificates"].get<std::set<std::string>>();
    EXPECT_EQ(owned, (std::set<std::string>{a1["fingerprint"].get<std::string>(), a2["fingerprint"].get<std::string>()}));
    EXPECT_FALSE(record.contains("chromeRestartId"));
    EXPECT_EQ(flow.reports(), (Reports{{kP1, "installed", "installed_verified"}, {kP2, "installed", "installed_verified"}}));
    EXPECT_TRUE(flow.chromeStarts().empty()) << "Chrome was not running and must not be started";

    // The next periodic pass finds everything in place.
    const std::string defaultBytes = flow.preferencesBytes("Default");
    const std::string otherBytes = flow.preferencesBytes("Profile 1");
    const std::string recordBytes = testing::readFile(flow.configURL());
    flow.panel.clearRequests();
    flow.terminal().output.clear();

    ASSERT_EQ(flow.run("sync"), 0);
    EXPECT_EQ(paths(flow), (std::vector<std::string>{"/plan", "/report", "/report"}));
    EXPECT_EQ(flow.reports(), (Reports{{kP1, "installed", "installed_verified"}, {kP2, "installed", "installed_verified"}}));
    EXPECT_EQ(flow.preferencesBytes("Default"), defaultBytes);
    EXPECT_EQ(flow.preferencesBytes("Profile 1"), otherBytes);
    EXPECT_EQ(testing::readFile(flow.configURL()), recordBytes);
    EXPECT_EQ(flow.keychainFingerprints(), present);
    EXPECT_TRUE(flow.terminal().output.empty()) << "the periodic pass prints nothing";
}

TEST_P(EveryMacSyncFlowTest, WaitsForThePanelWhileChromeRunsThenRestartsItAroundTheWork) {
    flow.setPlan(Json::array({a1, a2}));
    const std::int32_t chrome = flow.startChrome();
    const std::string recordBefore = testing::readFile(flow.configURL());
    const std::string preferencesBefore = flow.preferencesBytes("Default");
    flow.panel.setRestart(false);

    ASSERT_EQ(flow.run("check"), 0) << flow.terminal().joined();
    EXPECT_EQ(paths(flow), (std::vector<std::string>{"/plan", "/report", "/report", "/restart"}));
    EXPECT_EQ(flow.reports(), (Reports{{kP1, "pending_mac", "waiting_chrome"}, {kP2, "pending_mac", "waiting_chrome"}}));
    EXPECT_EQ(count(flow.terminal().output, kWaitingLine), 1);
    EXPECT_EQ(flow.panel.bodies("/restart"), (std::vector<Json>{Json{{"scope", "mac"}}}));
    EXPECT_EQ(flow.chromeInstances(), std::vector<std::int32_t>{chrome});
    EXPECT_EQ(testing::readFile(flow.configURL()), recordBefore);
    EXPECT_EQ(flow.preferencesBytes("Default"), preferencesBefore);
    EXPECT_TRUE(flow.keychainFingerprints().empty());

    // The panel agrees on the next pass.
    flow.panel.clearRequests();
    flow.panel.setRestart(true, "restart-7");
    ASSERT_EQ(flow.run("sync"), 0);

    EXPECT_EQ(paths(flow), (std::vector<std::string>{"/plan", "/report", "/report", "/restart",
                                                     "/bundle/" + kP1 + "/c1", "/bundle/" + kP2 + "/c2",
                                                     "/restart/restart-7/closing", "/plan", "/report",
                                                     "/report", "/restart/restart-7/finished"}));
    EXPECT_EQ(flow.reports(), (Reports{{kP1, "pending_mac", "waiting_chrome"},
                                       {kP2, "pending_mac", "waiting_chrome"},
                                       {kP1, "installed", "installed_verified"},
                                       {kP2, "installed", "installed_verified"}}));
    const auto instances = flow.chromeInstances();
    ASSERT_EQ(instances.size(), 1u);
    EXPECT_NE(instances[0], chrome) << "Chrome was not quit";
    EXPECT_EQ(flow.chromeCommandLines(), std::vector<std::vector<std::string>>{kRestoreSession});
    EXPECT_EQ(flow.record()["installed"], (Json{{kP1, "c1"}, {kP2, "c2"}}));
    EXPECT_FALSE(flow.record().contains("chromeRestartId"));
}

INSTANTIATE_TEST_SUITE_P(Macs, EveryMacSyncFlowTest,
                         ::testing::Values(FlowOptions{true, true}, FlowOptions{false, false}),
                         [](const auto& info) { return std::string(info.param.simulatedChrome ? "Simulated" : "Fakes"); });

// One pass with Chrome open and something to change, by how the panel behaves.
struct PanelBehaviour {
    const char* name;
    bool pending;                   // c1 still to install (otherwise installed by an earlier pass)
    bool release;                   // the plan releases c2 of kP2
    std::vector<std::pair<std::string, int>> refused;  // paths the panel answers with a status
    bool planChangesMeanwhile;      // the second "/plan" no longer assigns c1
    int exitStatus;
    std::vector<std::string> paths;
    Reports reports;
    bool chromeRestarted;
    bool imported;                  // c1 is in the keychain afterwards
    bool installed;                 // c1 is recorded installed afterwards
    bool restartLeftOpen;           // "chromeRestartId" stays for the next pass
};

const std::string kBundle1 = "/bundle/" + kP1 + "/c1";

const PanelBehaviour kBehaviours[] = {
    {"release_only_restarts_chrome", false, true, {}, false, 0,
     {"/plan", "/restart", "/restart/r/closing", "/released", "/restart/r/finished"}, {}, true, true, true, false},
    {"failing_release_installs_and_reports_nothing", true, true, {{"/released", 500}}, false, 1,
     {"/plan", "/report", "/restart", kBundle1, "/restart/r/closing", "/released", "/restart/r/finished"},
     {{kP1, "pending_mac", "waiting_chrome"}}, true, false, false, false},
    {"refused_closing_leaves_chrome_alone", true, false, {{"/restart/r/closing", 500}}, false, 1,
     {"/plan", "/report", "/restart", kBundle1, "/restart/r/closing"}, {{kP1, "pending_mac", "waiting_chrome"}}, false, false,
     false,
     false},
    // Known before the quit: Chrome stays open and the panel hears that the restart is off.
    {"missing_bundle_is_reported_and_chrome_left_open", true, false, {{kBundle1, 404}}, false, 1,
     {"/plan", "/report", "/restart", kBundle1, "/restart/r/cancel", "/report"},
     {{kP1, "pending_mac", "waiting_chrome"}, {kP1, "error", "profile_error"}}, false, false, false, false},
    {"plan_changed_meanwhile_is_rolled_back_and_reported", true, false, {}, true, 1,
     {"/plan", "/report", "/restart", kBundle1, "/restart/r/closing", "/plan", "/report", "/restart/r/finished"},
     {{kP1, "pending_mac", "waiting_chrome"}, {kP1, "error", "plan_changed"}}, true, true, false, false},
    {"refused_finish_keeps_the_work_and_the_restart", true, false, {{"/restart/r/finished", 500}}, false, 0,
     {"/plan", "/report", "/restart", kBundle1, "/restart/r/closing", "/plan", "/report", "/restart/r/finished"},
     {{kP1, "pending_mac", "waiting_chrome"}, {kP1, "installed", "installed_verified"}}, true, true, true, true},
};

void PrintTo(const PanelBehaviour& behaviour, std::ostream* out) { *out << behaviour.name; }

class PanelBehaviourTest : public SyncFlowTest, public ::testing::WithParamInterface<PanelBehaviour> {};

TEST_P(PanelBehaviourTest, OnePassWithChromeOpen) {
    const PanelBehaviour& behaviour = GetParam();
    // An earlier pass installed c2 for kP2 (and c1 for kP1 unless it is still pending).
    flow.setPlan(behaviour.pending ? Json::array({a2}) : Json::array({a1, a2}));
    ASSERT_EQ(flow.run("sync"), 0);
    ASSERT_EQ(flow.record()["installed"].size(), behaviour.pending ? 1u : 2u);

    Json assignments = Json::array({a1});
    Json releases = Json::array();
    if (behaviour.release) releases.push_back(flow.releaseOf(kP2, "c2"));
    flow.setPlan(assignments, releases);
    if (behaviour.planChangesMeanwhile) {
        // The first "/plan" still assigns c1; from the second on the panel assigns c9 instead.
        flow.panel.force("/plan", panel::ScriptedAnswer{200, core::serialize(Json{{"assignments", assignments}}), "application/json", {}, 1});
        flow.setPlan(Json::array({flow.assign(kP1, "c9")}));
    }
    for (const auto& [path, status] : behaviour.refused) flow.panel.force(path, status);
    flow.panel.setRestart(true, "r");
    const std::int32_t chrome = flow.startChrome();
    flow.panel.clearRequests();
    flow.terminal().output.clear();

    EXPECT_EQ(flow.run("check"), behaviour.exitStatus) << flow.terminal().joined();
    EXPECT_EQ(paths(flow), behaviour.paths);
    EXPECT_EQ(flow.reports(), behaviour.reports);
    const auto instances = flow.chromeInstances();
    ASSERT_EQ(instances.size(), 1u) << "Chrome must be open after the pass";
    EXPECT_EQ(instances[0] != chrome, behaviour.chromeRestarted);
    if (behaviour.chromeRestarted) {
        EXPECT_EQ(flow.chromeStarts().back(), kRestoreSession);
    }

    const Json record = flow.record();
    // An identity imported before the failure stays, owned by the agent, for the next attempt.
    EXPECT_EQ(contains(flow.keychainFingerprints(), a1["fingerprint"].get<std::string>()), behaviour.imported);
    EXPECT_EQ(core::stringMember(core::objectMember(record, "installed"), kP1) == "c1", behaviour.installed);
    EXPECT_EQ(record.contains("chromeRestartId"), behaviour.restartLeftOpen);
    EXPECT_EQ(count(flow.terminal().output, kReopenLine), behaviour.restartLeftOpen ? 1 : 0);
    if (!behaviour.installed) {
        for (const std::string& pattern : kPatterns)
            EXPECT_FALSE(rulesOf(flow.preferences("Default")).contains(pattern)) << "a rule without its certificate";
    }
    if (behaviour.release) {
        // A refused confirmation comes after the local work of the release, which is complete.
        EXPECT_FALSE(contains(flow.keychainFingerprints(), a2["fingerprint"].get<std::string>()));
        EXPECT_FALSE(core::objectMember(record, "installed").contains(kP2));
        for (const std::string& pattern : kPatterns)
            EXPECT_FALSE(rulesOf(flow.preferences("Profile 1")).contains(pattern)) << pattern;
    }

    if (behaviour.restartLeftOpen) {
        // The next pass finishes the restart first; Chrome, already open, is not started again.
        flow.panel.clearForced("/restart/r/finished");
        flow.panel.clearRequests();
        ASSERT_EQ(flow.run("sync"), 0);
        EXPECT_EQ(paths(flow), (std::vector<std::string>{"/restart/r/finished", "/plan", "/report"}));
        EXPECT_FALSE(flow.record().contains("chromeRestartId"));
        EXPECT_EQ(flow.chromeInstances().size(), 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(Panel, PanelBehaviourTest, ::testing::ValuesIn(kBehaviours),
                         [](const auto& info) { return std::string(info.param.name); });

// The files people have: a legacy one (RC2-40 and 3DES, SHA-1 MAC, as Windows or OpenSSL before
// 3 write them) and one in OpenSSL 3's default form both install, with their rules.
TEST_F(SyncFlowTest, LegacyAndOpenSsl3FilesBothInstall) {
    const std::pair<std::string, testing::Pkcs12Form> forms[] = {{"c1", testing::Pkcs12Form::legacyRc2},
                                                                  {"c2", testing::Pkcs12Form::openssl3}};
    for (const auto& [certificateId, form] : forms) {
        const std::string profileId = certificateId == "c1" ? kP1 : kP2;
        const testing::TestIdentity identity = *flow.panel.certificate(certificateId);
        Json bundle = panel::TestPanel::bundleFor(certificateId, identity, FlowMac::kBundlePassword);
        bundle["p12"] = core::encodeBase64(testing::pkcs12(identity, FlowMac::kBundlePassword, form));
        flow.panel.setBundleAnswer(profileId, certificateId, bundle);
    }
    flow.setPlan(Json::array({a1, a2}));

    ASSERT_EQ(flow.run("check"), 0) << flow.terminal().joined();
    EXPECT_EQ(flow.reports(), (Reports{{kP1, "installed", "installed_verified"}, {kP2, "installed", "installed_verified"}}));
    const auto present = flow.keychainFingerprints();
    EXPECT_TRUE(contains(present, a1["fingerprint"].get<std::string>())) << "the legacy file was not imported with its key";
    EXPECT_TRUE(contains(present, a2["fingerprint"].get<std::string>())) << "the OpenSSL 3 file was not imported with its key";
    EXPECT_EQ(rulesOf(core::parseJson(flow.preferencesBytes("Default"))).value(kPatterns[0], Json()),
              ruleFor("ANA GARCIA", expectedIssuer()));
    EXPECT_EQ(rulesOf(core::parseJson(flow.preferencesBytes("Profile 1"))).value(kPatterns[0], Json()),
              ruleFor("LUIS PEREZ", expectedIssuer()));
}

TEST_F(SyncFlowTest, ChromeThatIgnoresTheQuitIsLeftRunningAndTheRestartCancelled) {
    flow.setPlan(Json::array({a1}));
    flow.panel.setRestart(true, "r");
    const std::int32_t chrome = flow.startChrome();
    flow.setChromeIgnoresQuit(true);
    flow.limits.quitDeadline = std::chrono::seconds(1);

    ASSERT_EQ(flow.run("check"), 0) << flow.terminal().joined();
    EXPECT_EQ(paths(flow), (std::vector<std::string>{"/plan", "/report", "/restart", "/bundle/" + kP1 + "/c1", "/restart/r/closing", "/restart/r/cancel"}));
    EXPECT_EQ(count(flow.terminal().output, kWaitingLine), 1);
    EXPECT_EQ(flow.chromeInstances(), std::vector<std::int32_t>{chrome});
    EXPECT_FALSE(flow.record().contains("chromeRestartId"));
    EXPECT_TRUE(flow.keychainFingerprints().empty());
}

// Every file of the sim keychain's store with its bytes.
std::map<std::string, std::string> keychainStore(FlowMac& flow) {
    std::map<std::string, std::string> files;
    const Path directory = platform::sim::SimKeychain::directoryFor(flow.home());
    for (const auto& entry : std::filesystem::directory_iterator(directory))
        files[entry.path().filename().string()] = testing::readFile(entry.path());
    return files;
}

// The user had Luis's certificate without its key; the panel's bundle names the assigned
// certificate but its file carries a renewal of Luis's on Luis's key. The import is refused and
// taken back, and Luis's certificate is left exactly as it was, with no key beside it.
TEST_F(SyncFlowTest, AForeignFileInABundleLeavesTheUsersOwnCertificateAsItWas) {
    testing::TestAuthority userIssuer("Autoridad del usuario");
    const testing::TestIdentity luis = userIssuer.issueClient("LUIS PEREZ");
    const testing::TestIdentity renewal = userIssuer.issueClient("LUIS PEREZ", &luis);
    platform::sim::SimKeychain(flow.files(), flow.home()).addPlainCertificate(luis.certificateDer);
    const auto storeBefore = keychainStore(flow);
    ASSERT_EQ(storeBefore.size(), 1u);

    Json bundle = panel::TestPanel::bundleFor("c2", *flow.panel.certificate("c2"), FlowMac::kBundlePassword);
    bundle["p12"] = core::encodeBase64(testing::pkcs12(renewal, FlowMac::kBundlePassword));
    flow.panel.setBundleAnswer(kP2, "c2", bundle);
    flow.setPlan(Json::array({a2}));

    EXPECT_EQ(flow.run("check"), 1);
    EXPECT_EQ(flow.reports(), (Reports{{kP2, "error", "keychain_error"}}));
    EXPECT_EQ(keychainStore(flow), storeBefore);
    EXPECT_TRUE(flow.keychainFingerprints().empty());
    EXPECT_FALSE(core::objectMember(flow.record(), "installed").contains(kP2));
    EXPECT_FALSE(rulesOf(flow.preferences("Profile 1")).contains(kPatterns[0]));
}

// The person deleted the Chrome profile of a released certificate. The profile holds no rule any
// more: the release completes and is confirmed, and the renewal waiting behind it in the same
// pass is installed, with Chrome restarted once and back with its last session.
TEST_F(SyncFlowTest, AReleaseOfAProfileWhoseFolderIsGoneCompletesAndTheInstallationGoesOn) {
    flow.setPlan(Json::array({a1, a2}));
    ASSERT_EQ(flow.run("sync"), 0);
    std::filesystem::remove_all(flow.chromeRoot() / "Profile 1");

    const Json renewal = flow.assign(kP1, "c3", "ANA GARCIA");
    flow.setPlan(Json::array({renewal}), Json::array({flow.releaseOf(kP2, "c2")}));
    flow.panel.setRestart(true, "r");
    flow.startChrome();
    flow.panel.clearRequests();

    ASSERT_EQ(flow.run("check"), 0) << flow.terminal().joined();
    EXPECT_EQ(paths(flow), (std::vector<std::string>{"/plan", "/report", "/restart", "/bundle/" + kP1 + "/c3",
                                                     "/restart/r/closing", "/released", "/plan", "/report",
                                                     "/restart/r/finished"}));
    EXPECT_EQ(flow.panel.bodies("/released"),
              std::vector<Json>{(Json{{"profileId", kP2}, {"certificateId", "c2"}, {"releaseToken", "release-token"}})});
    EXPECT_EQ(flow.reports(), (Reports{{kP1, "pending_mac", "waiting_chrome"}, {kP1, "installed", "installed_verified"}}));
    const Json record = flow.record();
    EXPECT_EQ(record["installed"], (Json{{kP1, "c3"}}));
    EXPECT_FALSE(contains(flow.keychainFingerprints(), a2["fingerprint"].get<std::string>()));
    EXPECT_FALSE(std::filesystem::exists(flow.chromeRoot() / "Profile 1")) << "nothing is made in its place";
    EXPECT_EQ(flow.chromeCommandLines(), std::vector<std::vector<std::string>>{kRestoreSession});

    // The panel has dropped the release; the next pass only confirms.
    flow.setPlan(Json::array({renewal}));
    flow.panel.clearRequests();
    ASSERT_EQ(flow.run("sync"), 0);
    EXPECT_EQ(paths(flow), (std::vector<std::string>{"/plan", "/report"}));
}

// The panel lists one assignment twice, and a third panel profile, tied to the same Chrome
// profile as the second, is given the same certificate. One restart installs them all; Chrome is
// back with its last session, and the next pass finds nothing to do instead of restarting Chrome
// again.
TEST_F(SyncFlowTest, ARepeatedAssignmentAndTwoOfOneProfileInstallWithOneRestart) {
    flow.writePairedRecord({{kP1, "Default"}, {kP2, "Profile 1"}, {kP3, "Profile 1"}});
    const Json a3 = flow.assign(kP3, "c2", "LUIS PEREZ");
    flow.setPlan(Json::array({a1, a2, a1, a3}));
    flow.panel.setRestart(true, "r");
    const std::int32_t chrome = flow.startChrome();

    ASSERT_EQ(flow.run("check"), 0) << flow.terminal().joined();
    EXPECT_EQ(paths(flow), (std::vector<std::string>{"/plan", "/report", "/report", "/report", "/restart",
                                                     "/bundle/" + kP1 + "/c1", "/bundle/" + kP2 + "/c2",
                                                     "/bundle/" + kP3 + "/c2", "/restart/r/closing", "/plan",
                                                     "/report", "/report", "/report", "/restart/r/finished"}));
    EXPECT_EQ(flow.reports(), (Reports{{kP1, "pending_mac", "waiting_chrome"},
                                       {kP2, "pending_mac", "waiting_chrome"},
                                       {kP3, "pending_mac", "waiting_chrome"},
                                       {kP1, "installed", "installed_verified"},
                                       {kP2, "installed", "installed_verified"},
                                       {kP3, "installed", "installed_verified"}}));
    EXPECT_EQ(flow.record()["installed"], (Json{{kP1, "c1"}, {kP2, "c2"}, {kP3, "c2"}}));
    EXPECT_EQ(rulesOf(flow.preferences("Default")).value(kPatterns[0], Json()), ruleFor("ANA GARCIA", expectedIssuer()));
    EXPECT_EQ(rulesOf(flow.preferences("Profile 1")).value(kPatterns[0], Json()), ruleFor("LUIS PEREZ", expectedIssuer()));
    const auto instances = flow.chromeInstances();
    ASSERT_EQ(instances.size(), 1u);
    EXPECT_NE(instances[0], chrome) << "Chrome was not restarted";
    EXPECT_EQ(flow.chromeCommandLines(), std::vector<std::vector<std::string>>{kRestoreSession});
    EXPECT_EQ(flow.chromeStarts().size(), 2u) << "one start by the person, one by the agent";

    flow.panel.clearRequests();
    ASSERT_EQ(flow.run("sync"), 0);
    EXPECT_EQ(paths(flow), (std::vector<std::string>{"/plan", "/report", "/report", "/report"}));
    EXPECT_EQ(flow.chromeInstances(), instances);
}

TEST_F(SyncFlowTest, BackgroundPassNeverAllowsKeychainDialogs) {
    flow.setPlan(Json::array({a1, a2}));
    ASSERT_EQ(flow.run("sync"), 0);
    // The pass's process is still current: its keychain switch is off for the rest of it.
    auto& keychain = dynamic_cast<platform::sim::SimKeychain&>(flow.context().os.keychain);
    EXPECT_FALSE(keychain.userInteractionAllowed());

    ASSERT_EQ(flow.run("check"), 0);
    EXPECT_TRUE(dynamic_cast<platform::sim::SimKeychain&>(flow.context().os.keychain).userInteractionAllowed());
}

// The partition lists of the keys of the stand-in's identities, by certificate fingerprint.
std::map<std::string, std::vector<std::string>> keyPartitions(FlowMac& flow) {
    platform::posix::PosixFiles files;
    platform::sim::SimKeychain store(files, flow.home());
    std::map<std::string, std::vector<std::string>> result;
    std::vector<platform::IdentityRef> identities;
    if (const int status = store.copyIdentities(identities); status != platform::kStatusSuccess) {
        ADD_FAILURE() << "listing " << status;
        return result;
    }
    for (const platform::IdentityRef& identity : identities) {
        platform::CertificateRef certificate;
        platform::KeyRef key;
        platform::Access access;
        if (store.copyCertificate(identity, certificate) != platform::kStatusSuccess ||
            store.copyPrivateKey(identity, key) != platform::kStatusSuccess || store.copyAccess(key, access) != platform::kStatusSuccess) {
            ADD_FAILURE() << "an identity whose key or access cannot be read";
            continue;
        }
        std::vector<std::string>& partitions = result[testing::sha256Hex(store.certificateData(certificate))];
        for (const platform::AclEntry& entry : access.entries)
            if (contains(entry.authorizations, platform::kAuthorizationPartitionID)) {
                const Json list = core::parsePlist(keychain::decodeHex(entry.description));
                for (const Json& partition : list.at("Partitions")) partitions.push_back(partition.get<std::string>());
            }
    }
    return result;
}

// On a Mac a new key's partition list is the agent's own: Chrome may use it without asking only
// once Chrome's partition is written, which needs the keychain password. A background pass
// cannot give it, so the key is left needing attention; Comprobar asks for the password once and
// authorizes the key, whose list then names Chrome.
TEST_F(SyncFlowTest, ANewKeyWaitsForTheKeychainPasswordThatCheckAsks) {
    flow.setPlan(Json::array({a1}));
    const std::string fingerprint = a1["fingerprint"].get<std::string>();
    ASSERT_EQ(flow.run("sync"), 0) << flow.terminal().joined();
    EXPECT_TRUE(contains(flow.keychainFingerprints(), fingerprint));
    Json record = flow.record();
    EXPECT_FALSE(record.contains("chromeAuthorizations") && record["chromeAuthorizations"].contains(fingerprint));
    EXPECT_EQ(record.value("authorizationNeedsAttention", Json::array()), Json::array({fingerprint}));
    const std::vector<std::string> own = keyPartitions(flow)[fingerprint];
    ASSERT_EQ(own.size(), 1u);
    EXPECT_TRUE(own[0].starts_with("cdhash:") || own[0].starts_with("teamid:")) << own[0];
    EXPECT_TRUE(flow.terminal().prompts.empty());

    // A password that is not the keychain's leaves the key where it was.
    flow.terminal().addSecret("not the password");
    ASSERT_EQ(flow.run("check"), 0) << flow.terminal().joined();
    EXPECT_EQ(flow.record().value("authorizationNeedsAttention", Json::array()), Json::array({fingerprint}));
    EXPECT_EQ(keyPartitions(flow)[fingerprint], own);
    EXPECT_EQ(count(flow.terminal().output, std::string(core::messages::kPendingKeysLine)), 1);

    flow.terminal().addSecret(platform::sim::kSimKeychainPassword);
    ASSERT_EQ(flow.run("check"), 0) << flow.terminal().joined();
    record = flow.record();
    EXPECT_EQ(record["chromeAuthorizations"], (Json{{fingerprint, 1}}));
    EXPECT_EQ(record.value("authorizationNeedsAttention", Json::array()), Json::array());
    EXPECT_EQ(keyPartitions(flow)[fingerprint], (std::vector<std::string>{own[0], "teamid:EQHXZ8M8AV"}));
    EXPECT_EQ(flow.terminal().prompts.size(), 2u) << "once per run";
    EXPECT_EQ(count(flow.terminal().output, core::messages::authorizedLine(1, 0)), 1);
}

// A keychain locked while nobody can be asked (after sleep): the background pass reports the
// failed import and loses nothing; once it is unlocked the next pass installs.
TEST_F(SyncFlowTest, ALockedKeychainFailsTheBackgroundImportUntilItIsUnlocked) {
    flow.setPlan(Json::array({a1}));
    platform::posix::PosixFiles files;
    platform::sim::SimKeychain store(files, flow.home());
    platform::sim::SimKeychainSettings locked;
    locked.locked = true;
    store.configure(locked);
    EXPECT_EQ(flow.run("sync"), 1) << "a pass whose installation failed";
    EXPECT_EQ(flow.reports(), (Reports{{kP1, "error", "keychain_error"}}));
    EXPECT_TRUE(flow.keychainFingerprints().empty());
    EXPECT_FALSE(flow.record().contains("installed") && flow.record()["installed"].contains(kP1));

    store.configure({});
    ASSERT_EQ(flow.run("sync"), 0) << flow.terminal().joined();
    EXPECT_EQ(flow.reports().back(), (std::vector<Json>{kP1, "installed", "installed_verified"}));
    EXPECT_TRUE(contains(flow.keychainFingerprints(), a1["fingerprint"].get<std::string>()));
    EXPECT_EQ(flow.record()["installed"], (Json{{kP1, "c1"}}));
}

// --- The installation as the panel sees it ------------------------------------------------------

const std::string kProfileErrorLine = std::string(core::messageFor(core::ErrorCode::profileError));

std::vector<std::string> ownedOf(const Json& record) {
    std::vector<std::string> owned;
    for (const Json& entry : core::listMember(record, "ownedCertificates"))
        if (entry.is_string()) owned.push_back(entry.get<std::string>());
    return owned;
}

// All or nothing: the second profile's bundle fails its check, after the first one's came
// whole. Nothing enters the keychain and nothing is named the agent's own; both are reported.
// Once the panel has renewed the first certificate under the same name and mended the second
// bundle, both install: no certificate of the failed attempt is left to make the name ambiguous
// (one that a refused import left behind retires).
struct BrokenBundle {
    const char* name;
    std::function<void(FlowMac&)> breakSecond;
    std::string reported;
    bool firstImported = false;  // the second bundle passed its check and failed its import
};

void PrintTo(const BrokenBundle& c, std::ostream* out) { *out << c.name; }

const BrokenBundle kBrokenBundles[] = {
    {"another_certificate_id",
     [](FlowMac& f) {
         f.panel.setBundleAnswer(kP2, "c2", panel::TestPanel::bundleFor("c9", *f.panel.certificate("c2"), FlowMac::kBundlePassword));
     },
     "plan_changed"},
    {"another_fingerprint",
     [](FlowMac& f) {
         f.panel.setBundleAnswer(kP2, "c2", panel::TestPanel::bundleFor("c2", f.panel.issueCertificate("c9", "LUIS PEREZ"),
                                                                        FlowMac::kBundlePassword));
     },
     "plan_changed"},
    {"no_bundle", [](FlowMac& f) { f.panel.removeBundle(kP2, "c2"); }, "profile_error"},
    // The import is refused after the first one was made: the first identity stays, the agent's
    // own, and retires once the panel has renewed it.
    {"wrong_pass_phrase",
     [](FlowMac& f) {
         Json bundle = panel::TestPanel::bundleFor("c2", *f.panel.certificate("c2"), FlowMac::kBundlePassword);
         bundle["password"] = "otra frase";
         f.panel.setBundleAnswer(kP2, "c2", bundle);
     },
     "keychain_error", true},
};

class SecondBundleFlowTest : public ::testing::TestWithParam<BrokenBundle>, protected TwoProfileFlow {};

TEST_P(SecondBundleFlowTest, NothingOfTheFailedAttemptStandsInTheWayOfTheNext) {
    GetParam().breakSecond(flow);
    flow.setPlan(Json::array({a1, a2}));
    const std::string before = flow.preferencesBytes("Default");

    EXPECT_EQ(flow.run("check"), 1);
    EXPECT_EQ(paths(flow), (std::vector<std::string>{"/plan", "/bundle/" + kP1 + "/c1", "/bundle/" + kP2 + "/c2", "/report",
                                                     "/report"}));
    EXPECT_EQ(flow.reports(), (Reports{{kP1, "error", GetParam().reported}, {kP2, "error", GetParam().reported}}));
    const std::vector<std::string> first = {a1["fingerprint"].get<std::string>()};
    EXPECT_EQ(flow.keychainFingerprints(), GetParam().firstImported ? first : std::vector<std::string>{});
    EXPECT_EQ(ownedOf(flow.record()), GetParam().firstImported ? first : std::vector<std::string>{});
    EXPECT_EQ(flow.preferencesBytes("Default"), before);

    const Json renewal = flow.assign(kP1, "c1-renewed", "ANA GARCIA");
    flow.panel.setBundle(kP2, "c2", *flow.panel.certificate("c2"), FlowMac::kBundlePassword);
    flow.setPlan(Json::array({renewal, a2}));
    flow.panel.clearRequests();
    ASSERT_EQ(flow.run("check"), 0) << flow.terminal().joined();
    EXPECT_EQ(flow.reports(), (Reports{{kP1, "installed", "installed_verified"}, {kP2, "installed", "installed_verified"}}));
    EXPECT_EQ(flow.record()["installed"], (Json{{kP1, "c1-renewed"}, {kP2, "c2"}}));
    auto present = flow.keychainFingerprints();
    std::sort(present.begin(), present.end());
    std::vector<std::string> expected = {renewal["fingerprint"].get<std::string>(), a2["fingerprint"].get<std::string>()};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(present, expected);
}

INSTANTIATE_TEST_SUITE_P(Bundles, SecondBundleFlowTest, ::testing::ValuesIn(kBrokenBundles),
                         [](const auto& info) { return std::string(info.param.name); });

// What is reported installed stands: two certificates for one Chrome profile folder (one panel
// profile given two, or two panel profiles of one folder given one each) are a conflict for the
// panel to resolve. Neither is installed, both are reported in error on every pass, the rest of
// the plan is served (Chrome restarted once, for it alone), and the pass fails. Once the panel
// resolves the conflict, the one left installs.
TEST(SyncFlowConflicts, TwoCertificatesForOneFolderAreNeverReportedInstalled) {
    struct Case {
        const char* name;
        bool twoProfiles;  // kP3 shares kP2's folder "Profile 1"; otherwise kP2 is given two certificates
    };
    for (const Case& c : {Case{"one panel profile, two certificates", false}, Case{"two panel profiles, one folder", true}}) {
        SCOPED_TRACE(c.name);
        FlowMac flow;
        flow.addChromeProfiles({{"Default", "Persona"}, {"Profile 1", "Trabajo"}});
        Json mapping = {{kP1, "Default"}, {kP2, "Profile 1"}};
        if (c.twoProfiles) mapping[kP3] = "Profile 1";
        flow.writePairedRecord(mapping);
        const Json a1 = flow.assign(kP1, "c1", "ANA GARCIA");
        const Json a2 = flow.assign(kP2, "c2", "LUIS PEREZ");
        const Json rival = c.twoProfiles ? flow.assign(kP3, "c3", "EVA RUIZ") : flow.assign(kP2, "c3", "LUIS PEREZ NUEVO");
        const std::string rivalProfile = rival["profile_id"].get<std::string>();
        flow.setPlan(Json::array({a1, a2, rival}));
        flow.panel.setRestart(true, "r");
        flow.startChrome();
        const std::string folderBefore = flow.preferencesBytes("Profile 1");

        for (const char* command : {"check", "sync", "sync"}) {
            SCOPED_TRACE(command);
            const bool first = std::string(command) == "check";
            flow.panel.clearRequests();
            flow.terminal().output.clear();
            EXPECT_EQ(flow.run(command), 1);
            if (first) {
                EXPECT_EQ(flow.terminal().output.back(), kProfileErrorLine);
            }
            EXPECT_EQ(flow.reports(), (first ? Reports{{kP2, "error", "profile_error"},
                                                       {rivalProfile, "error", "profile_error"},
                                                       {kP1, "pending_mac", "waiting_chrome"},
                                                       {kP1, "installed", "installed_verified"}}
                                             : Reports{{kP2, "error", "profile_error"},
                                                       {rivalProfile, "error", "profile_error"},
                                                       {kP1, "installed", "installed_verified"}}));
            EXPECT_EQ(flow.preferencesBytes("Profile 1"), folderBefore) << "no rule for the folder in conflict";
            EXPECT_EQ(flow.record()["installed"], (Json{{kP1, "c1"}}));
            EXPECT_EQ(flow.keychainFingerprints(), std::vector<std::string>{a1["fingerprint"].get<std::string>()});
        }
        EXPECT_EQ(flow.chromeStarts().size(), 2u) << "one start by the person, one restart for c1 alone";

        // The panel resolves the conflict: the certificate left installs, with one more restart.
        flow.setPlan(Json::array({a1, a2}));
        flow.panel.clearRequests();
        ASSERT_EQ(flow.run("sync"), 0);
        EXPECT_EQ(flow.reports(), (Reports{{kP2, "pending_mac", "waiting_chrome"}, {kP2, "installed", "installed_verified"}}));
        EXPECT_EQ(rulesOf(flow.preferences("Profile 1")).value(kPatterns[0], Json()),
                  ruleFor("LUIS PEREZ", flow.panel.certificate("c2")->issuerCN));
    }
}

// Every assignment is reported: in the shared layout, one whose panel profile has no Chrome
// profile here is reported in error on every pass while the mapped one installs; "check" shows
// the profile_error line and fails. Without any mapping, every assignment is reported so.
TEST_F(SyncFlowTest, AnAssignmentOfAProfileNotMappedHereIsReportedWhileTheMappedOneInstalls) {
    const std::string stranger = "99999999-9999-4999-8999-999999999999";
    const Json foreign = flow.assign(stranger, "c7");
    flow.setPlan(Json::array({foreign, a1}));

    for (const char* command : {"check", "sync"}) {
        SCOPED_TRACE(command);
        flow.panel.clearRequests();
        flow.terminal().output.clear();
        EXPECT_EQ(flow.run(command), 1);
        EXPECT_EQ(flow.reports(), (Reports{{stranger, "error", "profile_error"}, {kP1, "installed", "installed_verified"}}));
        if (std::string(command) == "check") {
            EXPECT_EQ(flow.terminal().output.back(), kProfileErrorLine);
        }
        for (const std::string& path : flow.panel.paths()) EXPECT_NE(path, "/bundle/" + stranger + "/c7");
    }
    EXPECT_EQ(flow.record()["installed"], (Json{{kP1, "c1"}}));

    Json record = flow.record();
    record.erase("mapping");
    flow.writeRecord(record);
    flow.setPlan(Json::array({foreign, a1, a2}));
    flow.panel.clearRequests();
    flow.terminal().output.clear();
    EXPECT_EQ(flow.run("check"), 1);
    EXPECT_EQ(flow.reports(), (Reports{{stranger, "error", "profile_error"},
                                       {kP1, "error", "profile_error"},
                                       {kP2, "error", "profile_error"}}));
    EXPECT_EQ(flow.terminal().output.back(), kProfileErrorLine);
}

// A slow but live panel is served: six bundles, each answered in 22 seconds of the agent's clock
// (inside the request limit), with Chrome open. One pass quits Chrome once, installs all six,
// reports them and reopens Chrome; the next pass only confirms.
TEST(SyncFlowSlowPanel, SixBundlesAnsweredIn22SecondsEachInstallInOnePass) {
    FlowMac flow;
    std::vector<ChromeProfile> profiles = {{"Default", "Persona"}};
    for (int i = 1; i < 6; ++i) profiles.push_back({"Profile " + std::to_string(i), "Perfil " + std::to_string(i)});
    flow.addChromeProfiles(profiles);
    Json mapping = Json::object();
    Json assignments = Json::array();
    std::vector<std::string> expectedPaths = {"/plan", "/report", "/report", "/report", "/report", "/report", "/report",
                                              "/restart"};
    Reports installed;
    for (int i = 0; i < 6; ++i) {
        const std::string id = "6666666" + std::to_string(i) + "-6666-4666-8666-666666666666";
        const std::string certificate = "c" + std::to_string(i);
        mapping[id] = profiles[static_cast<std::size_t>(i)].folder;
        assignments.push_back(flow.assign(id, certificate, "TITULAR " + std::to_string(i)));
        flow.panel.setClockDelay("/bundle/" + id + "/" + certificate, std::chrono::seconds(22));
        expectedPaths.push_back("/bundle/" + id + "/" + certificate);
        installed.push_back({id, "installed", "installed_verified"});
    }
    expectedPaths.push_back("/restart/r/closing");
    expectedPaths.push_back("/plan");
    for (int i = 0; i < 6; ++i) expectedPaths.push_back("/report");
    expectedPaths.push_back("/restart/r/finished");
    flow.writePairedRecord(mapping);
    flow.setPlan(assignments);
    flow.panel.setRestart(true, "r");
    flow.startChrome();
    const auto started = flow.clock().now();

    ASSERT_EQ(flow.run("sync"), 0);
    EXPECT_GE(flow.clock().now() - started, std::chrono::seconds(6 * 22)) << "the bundles took their time";
    EXPECT_EQ(flow.panel.paths(), expectedPaths);
    const Reports reports = flow.reports();
    EXPECT_EQ(Reports(reports.end() - 6, reports.end()), installed);
    EXPECT_EQ(flow.record()["installed"].size(), 6u);
    EXPECT_EQ(flow.keychainFingerprints().size(), 6u);
    EXPECT_EQ(flow.chromeStarts().size(), 2u);
    EXPECT_EQ(flow.chromeInstances().size(), 1u);

    flow.panel.clearRequests();
    ASSERT_EQ(flow.run("sync"), 0);
    EXPECT_EQ(flow.reports(), installed);
    EXPECT_EQ(flow.chromeStarts().size(), 2u) << "Chrome is not restarted again";
}

// The small endpoints take a valid answer of any reasonable size (a panel may say more than the
// agent reads); an answer beyond the limit is refused as too large, not taken for a panel out of
// reach, and Chrome is left alone.
TEST_F(SyncFlowTest, LargeAnswersOfTheSmallEndpointsAreTakenAndOnesBeyondTheLimitReadAsTooLarge) {
    flow.setPlan(Json::array({a2}));
    ASSERT_EQ(flow.run("sync"), 0);
    flow.setPlan(Json::array({a1}), Json::array({flow.releaseOf(kP2, "c2")}));
    const std::string padding(200 * 1024, 'p');
    flow.panel.force("/restart", 200, Json{{"ready", true}, {"id", "r"}, {"padding", padding}}.dump());
    for (const char* path : {"/restart/r/closing", "/released", "/report", "/restart/r/finished"})
        flow.panel.force(path, 200, Json{{"padding", padding}}.dump());
    flow.startChrome();

    ASSERT_EQ(flow.run("check"), 0) << flow.terminal().joined();
    EXPECT_EQ(flow.record()["installed"], (Json{{kP1, "c1"}}));
    EXPECT_FALSE(flow.record().contains("chromeRestartId"));
    EXPECT_FALSE(contains(flow.keychainFingerprints(), a2["fingerprint"].get<std::string>()));

    const Json a3 = flow.assign(kP1, "c3", "ANA GARCIA");
    flow.setPlan(Json::array({a3}));
    flow.panel.force("/restart", 200, Json{{"ready", true}, {"id", "r"}, {"padding", std::string(1024 * 1024, 'p')}}.dump());
    const auto running = flow.chromeInstances();
    flow.terminal().output.clear();
    EXPECT_EQ(flow.run("check"), 1);
    EXPECT_EQ(flow.terminal().output.back(), core::messageFor(core::ErrorCode::answerTooLarge));
    EXPECT_NE(flow.terminal().output.back(), core::messageFor(core::ErrorCode::connectionError));
    EXPECT_EQ(flow.chromeInstances(), running);
    EXPECT_EQ(flow.record()["installed"], (Json{{kP1, "c1"}}));
}

// Three separated profiles, each in its own data directory.
class SeparatedSyncFlowTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::vector<std::pair<std::string, std::string>> profiles = {
            {kP3, "Profile 2"}, {kP1, "Default"}, {kP2, "Profile 1"}};
        Json mapping = Json::object();
        for (const auto& [id, folder] : profiles) {
            mapping[id] = folder;
            flow.writePreferences(folder, Json{{"profile", {{"name", folder}}}}, id);
        }
        flow.writePairedRecord(mapping, Json{{"isolationRequested", true}, {"isolationVersion", 1}});
    }
    FlowMac flow;
};

TEST_F(SeparatedSyncFlowTest, FailingProfilesDoNotStopTheOthers) {
    Json a1 = flow.assign(kP1, "c1");
    Json a2 = flow.assign(kP2, "c2");
    Json a3 = flow.assign(kP3, "c3");
    // kP1's bundle is not the certificate assigned; kP3's bundle cannot be had.
    flow.panel.setBundleAnswer(kP1, "c1", panel::TestPanel::bundleFor("c1", flow.panel.issueCertificate("c1-other", "OTRO"),
                                                                       FlowMac::kBundlePassword));
    flow.panel.removeBundle(kP3, "c3");
    flow.setPlan(Json::array({a3, a2, a1}));
    // Only kP2's own Chrome runs; it alone is restarted.
    const Path directory2 = flow.isolatedRoot() / kP2;
    flow.startChrome(directory2, "Profile 1");
    flow.panel.setRestart(true, "r2");

    EXPECT_EQ(flow.run("check"), 1);
    const auto& lines = flow.terminal().output;
    EXPECT_EQ(count(lines, kReviewLine), 2) << flow.terminal().joined();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), core::messageFor(core::ErrorCode::connectionError)) << "the pass fails with the last profile's failure";

    EXPECT_EQ(flow.reports(), (Reports{{kP1, "error", "plan_changed"},
                                       {kP2, "pending_mac", "waiting_chrome"},
                                       {kP2, "installed", "installed_verified"},
                                       {kP3, "error", "profile_error"}}));
    EXPECT_EQ(flow.panel.bodies("/restart"), std::vector<Json>{(Json{{"scope", "profile"}, {"profileIds", {kP2}}})});
    EXPECT_EQ(flow.chromeCommandLines(),
              (std::vector<std::vector<std::string>>{{"--user-data-dir=" + directory2.string(),
                                                      "--profile-directory=Profile 1", "--restore-last-session"}}));

    const Json record = flow.record();
    EXPECT_EQ(record["installed"], (Json{{kP2, "c2"}}));
    EXPECT_FALSE(record.contains("chromeRestartId"));
    EXPECT_EQ(rulesOf(flow.preferences("Profile 1", kP2)).size(), 2u);
    EXPECT_FALSE(flow.preferences("Default", kP1)["profile"].contains("content_settings"));
    EXPECT_FALSE(flow.preferences("Profile 2", kP3)["profile"].contains("content_settings"));
    EXPECT_EQ(flow.keychainFingerprints(), std::vector<std::string>{a2["fingerprint"].get<std::string>()});
}

// The pass's time bounds which profiles a pass begins, never the work of one begun: the first
// profile's restart and installation, slow on the panel's side, run past the pass's two minutes
// and are carried through, reports and reopening included; the other profiles wait for the next
// pass, which serves them.
TEST_F(SeparatedSyncFlowTest, ThePassTimeEndsThePassBetweenProfilesNeverWithinOne) {
    const Json a1 = flow.assign(kP1, "c1");
    const Json a2 = flow.assign(kP2, "c2");
    const Json a3 = flow.assign(kP3, "c3");
    flow.setPlan(Json::array({a1, a2, a3}));
    for (const std::string& path : std::vector<std::string>{"/plan", "/report", "/restart", "/restart/r1/closing", "/bundle/" + kP1 + "/c1"})
        flow.panel.setClockDelay(path, std::chrono::seconds(22));
    flow.startChrome(flow.isolatedRoot() / kP1, "Default");
    flow.panel.setRestart(true, "r1");
    const auto started = flow.clock().now();

    EXPECT_EQ(flow.run("check"), 1);
    EXPECT_GE(flow.clock().now() - started, flow.limits.passTime);
    EXPECT_EQ(paths(flow), (std::vector<std::string>{"/plan", "/report", "/restart", "/bundle/" + kP1 + "/c1", "/restart/r1/closing",
                                                     "/plan", "/report", "/restart/r1/finished"}));
    EXPECT_EQ(flow.reports(), (Reports{{kP1, "pending_mac", "waiting_chrome"}, {kP1, "installed", "installed_verified"}}));
    EXPECT_EQ(flow.record()["installed"], (Json{{kP1, "c1"}}));
    EXPECT_FALSE(flow.record().contains("chromeRestartId"));
    EXPECT_EQ(count(flow.terminal().output, kReviewLine), 2) << "the two profiles not begun";
    EXPECT_EQ(flow.terminal().output.back(), core::messageFor(core::ErrorCode::connectionError));

    flow.panel.clearRequests();
    ASSERT_EQ(flow.run("sync"), 0);
    EXPECT_EQ(flow.record()["installed"], (Json{{kP1, "c1"}, {kP2, "c2"}, {kP3, "c3"}}));
}

// A Chrome instance that cannot be placed runs beside a separated profile's own: no restart
// could close the profile's data directory while it runs, so none is asked for and the
// profile's Chrome stays open, pass after pass.
TEST_F(SeparatedSyncFlowTest, AnInstanceThatCannotBePlacedKeepsTheProfilesChromeOpen) {
    flow.setPlan(Json::array({flow.assign(kP2, "c2")}));
    const Path directory2 = flow.isolatedRoot() / kP2;
    const std::int32_t own = flow.startChrome(directory2, "Profile 1");
    // An empty argument: the instance's arguments cannot be read.
    const std::int32_t unplaced = flow.startChromeWith({"--user-data-dir=" + directory2.string(), ""});
    flow.panel.setRestart(true, "r2");

    for (const char* command : {"check", "sync"}) {
        ASSERT_EQ(flow.run(command), 0) << flow.terminal().joined();
        EXPECT_TRUE(flow.panel.bodies("/restart").empty()) << command;
        auto running = flow.chromeInstances();
        std::sort(running.begin(), running.end());
        EXPECT_EQ(running, (std::vector<std::int32_t>{std::min(own, unplaced), std::max(own, unplaced)})) << command;
    }
    for (const Json& event : flow.chromeEvents()) EXPECT_NE(event.value("event", ""), "quit");
    EXPECT_FALSE(flow.record().contains("chromeRestartId"));
}

// The profile's own Chrome quits, but one that cannot be placed shows up while the agent waits:
// the wait runs out, and the profile's Chrome comes back with its last session before the
// restart is cancelled.
TEST_F(SeparatedSyncFlowTest, ARestartWhoseWaitRunsOutReopensWhatItQuit) {
    flow.setPlan(Json::array({flow.assign(kP2, "c2")}));
    const Path directory2 = flow.isolatedRoot() / kP2;
    const std::int32_t own = flow.startChrome(directory2, "Profile 1");
    flow.panel.setRestart(true, "r2");
    flow.limits.quitDeadline = std::chrono::seconds(1);
    bool started = false;
    // The record is written with the restart just before the quit is asked for.
    flow.files().onMutation = [&](const std::string& what) {
        const auto paths = flow.panel.paths();
        if (started || what.find("config.json") == std::string::npos ||
            std::find(paths.begin(), paths.end(), "/restart/r2/closing") == paths.end())
            return;
        started = true;
        flow.startChromeWith({"--user-data-dir=" + directory2.string(), ""});
    };

    ASSERT_EQ(flow.run("check"), 0) << flow.terminal().joined();
    flow.files().onMutation = nullptr;
    ASSERT_TRUE(started);
    const auto paths = flow.panel.paths();
    EXPECT_NE(std::find(paths.begin(), paths.end(), "/restart/r2/cancel"), paths.end());
    const std::vector<std::string> ownArguments = {"--user-data-dir=" + directory2.string(), "--profile-directory=Profile 1",
                                                   "--restore-last-session"};
    EXPECT_EQ(flow.chromeStarts().back(), ownArguments) << "the quit instance is opened again";
    const auto running = flow.chromeInstances();
    EXPECT_EQ(std::find(running.begin(), running.end(), own), running.end()) << "the first instance did quit";
    EXPECT_EQ(running.size(), 2u);
    EXPECT_FALSE(flow.record().contains("chromeRestartId"));
    EXPECT_TRUE(flow.keychainFingerprints().empty()) << "nothing is installed while Chrome may run";
}

}  // namespace
}  // namespace vorrel::flows
