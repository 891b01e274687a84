#include "sync/profile_sync.hpp"

#include <gtest/gtest.h>

#include "core/messages.hpp"
#include "keychain/identities.hpp"
#include "sync/pass_fixture.hpp"

namespace vorrel::sync {
namespace {

using fixture::PassFixture;

const std::string kP1 = "11111111-1111-4111-8111-111111111111";
const std::string kP2 = "22222222-2222-4222-8222-222222222222";
// These paths carry the id the fixture gives to a restart begun in the pass. The tests of a
// restart left open use "restart-0" instead, so the two cannot be mixed up in the request list.
const std::string kFinished = std::string("/restart/") + PassFixture::kRestartId + "/finished";
const std::string kClosing = std::string("/restart/") + PassFixture::kRestartId + "/closing";
const std::string kWaitingLine =
    std::string(core::messages::kWaitingLine);
const std::string kReopenLine = std::string(core::messages::kReopenPendingLine);

bool hasLine(const platform::fake::ScriptedTerminal& terminal, const std::string& line) {
    return std::find(terminal.output.begin(), terminal.output.end(), line) != terminal.output.end();
}

// Reads through the same inventory function as the pass, so a certificate counts as present here
// exactly when the pass would find it.
bool inKeychain(core::Context& context, const std::string& fingerprint) {
    for (const auto& entry : keychain::identities(context))
        if (entry.fingerprint == fingerprint) return true;
    return false;
}

// Two profiles of the shared data directory: P1 ("Default") receives c1; P2 ("Profile 1")
// holds c-old, an owned certificate with its rule in place, which the plan may release.
class ProfileSyncTest : public ::testing::Test {
protected:
    // Leaves c1 assigned and mapped but not installed: a test that changes nothing gets a pass
    // with one pending installation and no release. The theme gives the "Default" preferences
    // content of their own, which a pass that installs nothing must keep byte for byte.
    void SetUp() override {
        bench.writePreferences("Default", core::Json{{"browser", {{"theme", "dark"}}}});
        bench.writePreferences("Profile 1");
        record = {{"token", PassFixture::kToken}, {"mapping", {{kP1, "Default"}, {kP2, "Profile 1"}}}};
        c1 = bench.assignment(kP1, "c1");
        bench.plan = {{"assignments", core::Json::array({c1})}, {"releases", core::Json::array()}};
    }

    // c1 installed and verified in an earlier pass.
    void installedBefore() {
        // The certificate and all three record members belong together: they are what a completed
        // installation leaves for P1. With them in place the pass has nothing pending and only
        // confirms c1.
        bench.inKeychain("c1");
        record["installed"][kP1] = "c1";
        record["ruleRevisions"][kP1] = 2;
        record["profileFingerprints"][kP1] = c1["fingerprint"];
    }
    // The plan releases c-old of P2.
    void releaseOrdered() {
        const auto& old = bench.identity("c-old");
        bench.inKeychain("c-old");
        // Only c-old is owned; c1 is never listed here. This helper writes under P2 and
        // installedBefore() under P1, so a test may call both, in either order.
        record["ownedCertificates"] = core::Json::array({old.fingerprint});
        record["installed"][kP2] = "c-old";
        record["profileFingerprints"][kP2] = old.fingerprint;
        record["ruleRevisions"][kP2] = 2;
        bench.plan["releases"].push_back(bench.release(kP2, "c-old"));
    }
    // One whole pass. The record handed over lives in `pass.reads`, so the Pass has to outlive the
    // call; it ends with this function, also when syncProfile throws.
    void run(bool interactive, const std::optional<std::string>& profile = std::nullopt) {
        bench.writeRecord(record);
        Pass pass(bench.context);
        syncProfile(pass, interactive, profile, pass.reads.record.read(bench.context.files(), bench.context.configURL));
    }

    PassFixture bench;
    // The record as it stands before the pass. A pass changes only the saved file, which
    // bench.record() reads back, so this copy still serves for comparison afterwards.
    core::Json record;
    core::Json c1;
};

// What one pass does, by what is to change, whether Chrome runs and how the panel answers.
struct Scenario {
    const char* name;
    bool pending;        // c1 not yet installed
    bool release;        // the plan releases c-old
    bool chromeRunning;
    bool panelReady;
    bool releaseFails;   // "/released" is refused
    // Every request of the pass in order, so an additional request fails the scenario just as a
    // missing one does.
    std::vector<std::string> paths;
    std::vector<std::string> states;  // reported states, in order
    bool reopened;                    // Chrome started again through "/usr/bin/open"
    // The wire code of the error the pass throws; none when it must return normally.
    std::optional<std::string> failure;
};

const Scenario kScenarios[] = {
    {"nothing_to_do_confirms_only", false, false, true, true, false,
     {"/plan", "/report"}, {"installed"}, false, {}},
    {"pending_with_chrome_closed_installs_at_once", true, false, false, true, false,
     {"/plan", "/bundle/" + kP1 + "/c1", "/plan", "/report"}, {"installed"}, false, {}},
    {"pending_while_panel_not_ready_only_waits", true, false, true, false, false,
     {"/plan", "/report", "/restart"}, {"pending_mac"}, false, {}},
    {"pending_with_panel_ready_restarts_around_install", true, false, true, true, false,
     {"/plan", "/report", "/restart", "/bundle/" + kP1 + "/c1", kClosing, "/plan", "/report", kFinished},
     {"pending_mac", "installed"}, true, {}},
    {"release_only_restarts_chrome_through_panel", false, true, true, true, false,
     {"/plan", "/restart", kClosing, "/released", kFinished}, {}, true, {}},
    {"release_only_while_panel_not_ready_waits_silently", false, true, true, false, false,
     {"/plan", "/restart"}, {}, false, {}},
    {"release_only_with_chrome_closed", false, true, false, true, false,
     {"/plan", "/released"}, {}, false, {}},
    {"failing_release_installs_nothing_and_reopens", true, true, true, true, true,
     {"/plan", "/report", "/restart", "/bundle/" + kP1 + "/c1", kClosing, "/released", kFinished}, {"pending_mac"}, true,
     "connection_error"},
    {"failing_release_with_chrome_closed", true, true, false, true, true,
     {"/plan", "/released"}, {}, false, "connection_error"},
};

// GoogleTest finds this by its name and prints the scenario's name in a failure instead of the
// bytes of the struct.
void PrintTo(const Scenario& scenario, std::ostream* out) { *out << scenario.name; }

class ProfileSyncScenarioTest : public ProfileSyncTest, public ::testing::WithParamInterface<Scenario> {};

TEST_P(ProfileSyncScenarioTest, FollowsTheProtocol) {
    const Scenario& scenario = GetParam();
    if (!scenario.pending) installedBefore();
    if (scenario.release) releaseOrdered();
    if (scenario.chromeRunning) bench.startChrome();
    bench.restartReady = scenario.panelReady;
    if (scenario.releaseFails) bench.overrides["/released"] = PassFixture::failing("connection_error");
    // Taken before the pass, to prove further down that a pass that did not install left the file
    // alone.
    const std::string defaultBefore = vorrel::testing::readFile(bench.context.chromeRoot / "Default" / "Preferences");

    std::optional<std::string> failure;
    // Only the agent's own errors are turned into a code; anything else escapes and fails the
    // test.
    try {
        run(false);
    } catch (const core::AgentError& error) {
        failure = error.wireCode();
    }

    EXPECT_EQ(failure, scenario.failure);
    EXPECT_EQ(bench.paths(), scenario.paths);
    std::vector<std::string> states;
    for (const auto& entry : bench.reports()) states.push_back(entry[1].get<std::string>());
    EXPECT_EQ(states, scenario.states);
    // An assertion, not an expectation: the next check reads the first element, which must exist.
    ASSERT_EQ(bench.opens.size(), scenario.reopened ? 1u : 0u);
    if (scenario.reopened) {
        EXPECT_EQ(bench.opens[0], (std::vector<std::string>{"-a", "Google Chrome", "--args", "--restore-last-session"}));
    }
    // A running Chrome and a ready panel are not enough: the first scenario has both, but no work,
    // and must not quit Chrome.
    const bool quit = scenario.chromeRunning && scenario.panelReady && (scenario.pending || scenario.release);
    EXPECT_EQ(bench.chromeQuits(), quit ? 1u : 0u);
    // Holds in every row: a Chrome that was quit is running again at the end, and one that was
    // closed is not started.
    EXPECT_EQ(bench.chromeRuns(), scenario.chromeRunning);

    const core::Json after = bench.record();
    EXPECT_FALSE(after.contains("chromeRestartId"));
    const bool installed = std::find(states.begin(), states.end(), "installed") != states.end();
    // c1 is recorded if this pass reported it or an earlier one had installed it. The second part
    // matters for release-only rows, where c1 stays installed without a report.
    EXPECT_EQ(core::stringMember(core::objectMember(after, "installed"), kP1).has_value(), installed || !scenario.pending);
    if (scenario.pending && !installed) {
        EXPECT_EQ(vorrel::testing::readFile(bench.context.chromeRoot / "Default" / "Preferences"), defaultBefore);
        EXPECT_FALSE(inKeychain(bench.context, c1["fingerprint"].get<std::string>()));
    }
    if (scenario.release) {
        // A refused confirmation comes after the local work of the release.
        const bool releaseRan = !scenario.chromeRunning || scenario.panelReady;
        // In the rows with a refused "/released" c-old must be gone all the same; only a pass
        // still waiting for Chrome leaves it in the keychain.
        EXPECT_EQ(inKeychain(bench.context, bench.identity("c-old").fingerprint), !releaseRan);
    }
}

// The scenario names become part of the test names, so each must be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Passes, ProfileSyncScenarioTest, ::testing::ValuesIn(kScenarios),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProfileSyncTest, CheckTellsTheUserWhenTheRestartMustWait) {
    bench.startChrome();
    bench.restartReady = false;
    run(true);

    EXPECT_EQ(std::count(bench.mac.terminal.output.begin(), bench.mac.terminal.output.end(), kWaitingLine), 1);
    // Waiting saves nothing: no restart is recorded, so the next pass starts from the same state.
    EXPECT_EQ(bench.record(), record);
}

TEST_F(ProfileSyncTest, BackgroundPassSwitchesKeychainDialogsOffBeforeTheKeychainIsRead) {
    installedBefore();
    run(false);
    const auto& keychain = bench.mac.memoryKeychain();
    // Guards front(), which needs at least one element. The first switch must turn dialogs off,
    // and they must still be off when the pass is over.
    ASSERT_FALSE(keychain.interactionChanges.empty());
    EXPECT_FALSE(keychain.interactionChanges.front());
    EXPECT_FALSE(keychain.userInteractionAllowed());
}

TEST_F(ProfileSyncTest, InteractivePassLeavesKeychainDialogsAlone) {
    installedBefore();
    run(true);
    EXPECT_TRUE(bench.mac.memoryKeychain().userInteractionAllowed());
}

TEST_F(ProfileSyncTest, FailsBeforeAnyRequestWithoutToken) {
    record.erase("token");
    // EXPECT_THROW checks only the type, so the inner handler looks at the code and throws the
    // error on for the macro to see.
    EXPECT_THROW(
        {
            try {
                run(false);
            } catch (const core::AgentError& error) {
                EXPECT_EQ(error.wireCode(), "pairing_error");
                throw;
            }
        },
        core::AgentError);
    EXPECT_TRUE(bench.paths().empty());
}

// The plan is fetched before any report and outside the steps that reopen Chrome, so its failure
// leaves the pass at once with a single request.
TEST_F(ProfileSyncTest, FailingPlanReportsNothing) {
    bench.overrides["/plan"] = PassFixture::failing("pairing_error");
    EXPECT_THROW(run(false), core::AgentError);
    EXPECT_EQ(bench.paths(), std::vector<std::string>{"/plan"});
}

// Missing lists count as empty ones: no report and no restart, although Chrome is running.
TEST_F(ProfileSyncTest, PlanWithoutListsIsNothingToDo) {
    bench.plan = core::Json::object();
    bench.startChrome();
    run(false);
    EXPECT_EQ(bench.paths(), std::vector<std::string>{"/plan"});
    EXPECT_EQ(bench.chromeQuits(), 0u);
}

TEST_F(ProfileSyncTest, OnlyTheEntriesOfTheSeparatedProfileCount) {
    installedBefore();
    core::Json stray = {{"certificate_id", "c9"}, {"fingerprint", "ff"}};
    core::Json numbered = {{"profile_id", 7}, {"certificate_id", "c8"}};
    core::Json other = bench.assignment(kP2, "c2");
    // For P1 only c1 is left: the stray entry has no id, 7 is not a string, and c2 names P2. Had
    // any of them stayed, it would be pending and Chrome would be quit.
    bench.plan["assignments"] = core::Json::array({stray, c1, numbered, other});

    // Everything else belongs to other profiles: nothing is pending for P1.
    bench.startChrome();
    run(false, kP1);
    EXPECT_EQ(bench.reports(), (std::vector<std::vector<core::Json>>{{kP1, "installed", "installed_verified"}}));
    EXPECT_EQ(bench.chromeQuits(), 0u);
}

// Without a profile: every entry counts, each listed once (members compared as received, a
// missing one as null). Those whose profile names no Chrome profile folder here (no id, an id of
// another type, a profile not mapped, an entry that is no object) are reported in error with
// their ids as received, on every pass; they restart no Chrome and hold back nothing of the
// mapped one, which is confirmed; the pass then fails with "profile_error".
TEST_F(ProfileSyncTest, WithoutProfileEntriesWithoutAFolderAreReportedInErrorAndHoldBackNothing) {
    installedBefore();
    const core::Json numbered = {{"profile_id", 7}, {"certificate_id", "c8"}};
    const core::Json listedId = {{"profile_id", {7}}, {"certificate_id", "c8"}};  // not the same as 7
    const core::Json nullId = {{"profile_id", nullptr}, {"certificate_id", "c9"}};
    const core::Json missingId = {{"certificate_id", "c9"}};  // the same as nullId
    const core::Json unmapped = bench.assignment("33333333-3333-4333-8333-333333333333", "c5");
    bench.plan["assignments"] = core::Json::array({c1, unmapped, numbered, c1, listedId, nullId, numbered, missingId, "junk"});
    bench.startChrome();

    for (int pass = 0; pass < 2; ++pass) {
        bench.mac.fakePanel().requests.clear();
        try {
            run(false);
            ADD_FAILURE() << "the pass succeeded";
        } catch (const core::AgentError& error) {
            EXPECT_EQ(error.code(), core::ErrorCode::profileError);
        }
        std::vector<core::Json> reported;
        for (const auto& request : bench.mac.fakePanel().requests)
            if (request.path == "/report") reported.push_back(*request.body);
        const auto report = [](const core::Json& profileId, const core::Json& certificateId, const char* state,
                               const char* code) {
            return core::Json{{"profileId", profileId}, {"certificateId", certificateId}, {"state", state}, {"detailCode", code}};
        };
        EXPECT_EQ(reported, (std::vector<core::Json>{report(unmapped["profile_id"], "c5", "error", "profile_error"),
                                                     report(7, "c8", "error", "profile_error"),
                                                     report({7}, "c8", "error", "profile_error"),
                                                     report(nullptr, "c9", "error", "profile_error"),
                                                     report("", "", "error", "profile_error"),
                                                     report(kP1, "c1", "installed", "installed_verified")}));
        EXPECT_EQ(bench.paths().front(), "/plan");
        for (const std::string& path : bench.paths()) EXPECT_FALSE(path.starts_with("/restart")) << path;
    }
}

// What the installation needs that changes nothing is done before Chrome is asked to quit, so
// that none of it falls in the time Chrome is closed: the bundle, the agent's own code identity
// (the imported key's access names it) and Chrome's, checked once for the import and the
// preauthorization.
TEST_F(ProfileSyncTest, WhatChangesNothingIsDoneBeforeChromeQuits) {
    bench.startChrome();
    std::vector<std::size_t> quitsAtOwnIdentity;
    std::vector<std::size_t> quitsAtChromeCheck;
    platform::fake::FakeCodeSigning& signing = bench.mac.fakeCodeSigning();
    signing.onOwnSigningInformation = [&] { quitsAtOwnIdentity.push_back(bench.chromeQuits()); };
    signing.onCheckValidity = [&] { quitsAtChromeCheck.push_back(bench.chromeQuits()); };
    run(false);

    const core::Json after = bench.record();
    EXPECT_EQ(after["installed"][kP1], "c1");
    EXPECT_EQ(after["chromeAuthorizations"].size(), 1u);  // the preauthorization had Chrome's identity
    ASSERT_FALSE(quitsAtOwnIdentity.empty());
    EXPECT_EQ(quitsAtOwnIdentity.front(), 0u);
    EXPECT_EQ(quitsAtChromeCheck, std::vector<std::size_t>{0u});
    const std::vector<std::string> paths = bench.paths();
    EXPECT_LT(std::find(paths.begin(), paths.end(), "/bundle/" + kP1 + "/c1"), std::find(paths.begin(), paths.end(), kClosing));
    EXPECT_EQ(bench.chromeQuits(), 1u);
}

// A bundle that cannot be had is known before anything is quit: Chrome stays open, the panel
// hears that the restart is off, and the installation fails as it would have after the quit.
// With a release waiting for Chrome to close, Chrome closes for it all the same.
// The installation's reports reach the panel while Chrome starts again, not while it is closed,
// and before the panel hears that the restart is finished.
TEST_F(ProfileSyncTest, ReportsGoToThePanelWhileChromeStartsAgain) {
    bench.startChrome();
    std::vector<std::pair<std::string, std::size_t>> opensAtReports;
    bench.overrides["/report"] = [&](const auto& request) {
        opensAtReports.emplace_back(request.body.value_or(core::Json::object()).value("state", ""), bench.opens.size());
        return core::Json::object();
    };
    run(false);

    EXPECT_EQ(bench.record()["installed"][kP1], "c1");
    EXPECT_EQ(opensAtReports, (std::vector<std::pair<std::string, std::size_t>>{{"pending_mac", 0u}, {"installed", 1u}}));
    EXPECT_EQ(bench.paths().back(), kFinished);
}

class FailedPreparationTest : public ProfileSyncTest, public ::testing::WithParamInterface<bool> {};

TEST_P(FailedPreparationTest, LeavesChromeOpenUnlessAReleaseWaits) {
    const bool release = GetParam();
    bench.startChrome();
    if (release) releaseOrdered();
    bench.overrides["/bundle/" + kP1 + "/c1"] = PassFixture::failing("connection_error");
    try {
        run(false);
        FAIL() << "the pass succeeded";
    } catch (const core::AgentError& error) {
        EXPECT_EQ(error.wireCode(), "connection_error");
    }
    EXPECT_EQ(bench.reports(), (std::vector<std::vector<core::Json>>{{kP1, "pending_mac", "waiting_chrome"},
                                                                      {kP1, "error", "profile_error"}}));
    const std::vector<std::string> paths = bench.paths();
    const auto sent = [&](const std::string& path) { return std::find(paths.begin(), paths.end(), path) != paths.end(); };
    EXPECT_EQ(sent(std::string("/restart/") + PassFixture::kRestartId + "/cancel"), !release);
    EXPECT_EQ(sent(kClosing), release);
    EXPECT_EQ(sent("/released"), release);
    EXPECT_EQ(bench.chromeQuits(), release ? 1u : 0u);
    EXPECT_TRUE(bench.chromeRuns());
    EXPECT_FALSE(bench.record().contains("chromeRestartId"));
}

INSTANTIATE_TEST_SUITE_P(Releases, FailedPreparationTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "ReleaseWaits" : "NoRelease"; });

// The id comes from the record, and Chrome is opened before the plan is asked for. c1 is already
// installed, so the single start belongs to the old restart.
TEST_F(ProfileSyncTest, RestartLeftOpenIsFinishedFirst) {
    installedBefore();
    record["chromeRestartId"] = "restart-0";
    run(false);

    EXPECT_EQ(bench.paths(), (std::vector<std::string>{"/restart/restart-0/finished", "/plan", "/report"}));
    EXPECT_EQ(bench.opens.size(), 1u);
    EXPECT_FALSE(bench.record().contains("chromeRestartId"));
}

// At the start of a pass a failed reopening is not swallowed, unlike in the closing step: no
// request goes out, and the id stays recorded for the next pass to try again.
TEST_F(ProfileSyncTest, RestartLeftOpenThatCannotBeFinishedEndsThePass) {
    installedBefore();
    record["chromeRestartId"] = "restart-0";
    bench.openStatus = 1;
    EXPECT_THROW(run(false), core::AgentError);
    EXPECT_TRUE(bench.paths().empty());
    EXPECT_EQ(bench.record()["chromeRestartId"], "restart-0");
}

// The same failure after the work is done must not turn a successful installation into an error.
// The pass returns normally, the user is told, and the recorded id lets a later pass finish the
// restart.
TEST_F(ProfileSyncTest, ChromeThatDoesNotReopenKeepsTheOutcomeAndTheRestart) {
    bench.startChrome();
    bench.openStatus = 1;
    run(true);

    EXPECT_TRUE(hasLine(bench.mac.terminal, kReopenLine));
    const core::Json after = bench.record();
    EXPECT_EQ(after["installed"][kP1], "c1");
    EXPECT_EQ(after["chromeRestartId"], PassFixture::kRestartId);
    EXPECT_EQ(bench.paths().back(), "/report");  // no "/finished"
}

// The refusal comes before Chrome is quit, so there is nothing to reopen and the closing step is
// not run.
TEST_F(ProfileSyncTest, FailingRestartRequestLeavesChromeAlone) {
    bench.startChrome();
    bench.overrides[kClosing] = PassFixture::failing("connection_error");
    EXPECT_THROW(run(false), core::AgentError);
    EXPECT_EQ(bench.chromeQuits(), 0u);
    EXPECT_TRUE(bench.opens.empty());
}

TEST_F(ProfileSyncTest, CrashDuringTheReleaseSkipsTheClosingStep) {
    releaseOrdered();
    installedBefore();
    bench.startChrome();
    // The simulated crash passes the handlers for ordinary exceptions, as the death of the process
    // would. The return type is spelled out because a body that only throws would otherwise give
    // void.
    bench.overrides["/released"] = [](const auto&) -> core::Json { throw platform::fake::SimulatedCrash{}; };
    EXPECT_THROW(run(false), platform::fake::SimulatedCrash);
    EXPECT_TRUE(bench.opens.empty());
    EXPECT_EQ(bench.record()["chromeRestartId"], PassFixture::kRestartId);
}

// Preauthorization saves its own findings after the installation; the reopening that follows
// must not write an older copy of the record over them.
TEST_F(ProfileSyncTest, ReopeningKeepsWhatPreauthorizationRecorded) {
    bench.startChrome();
    run(false);
    const core::Json after = bench.record();
    // The two checks work together: the missing id shows that the reopening saved the record last,
    // and the authorization shows that it started from the record as preauthorization had left it.
    EXPECT_FALSE(after.contains("chromeRestartId"));
    EXPECT_EQ(after["chromeAuthorizations"], (core::Json{{c1["fingerprint"], 1}}));
}

TEST_F(ProfileSyncTest, CrashWhileReopeningIsNotTakenForAFailedReopen) {
    bench.startChrome();
    bench.overrides[kFinished] = [](const auto&) -> core::Json { throw platform::fake::SimulatedCrash{}; };
    // Interactive on purpose: only then would the closing step print the reopen line if it took
    // the crash for an ordinary failure.
    EXPECT_THROW(run(true), platform::fake::SimulatedCrash);
    EXPECT_FALSE(hasLine(bench.mac.terminal, kReopenLine));
}

}  // namespace
}  // namespace vorrel::sync
