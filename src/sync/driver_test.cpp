/*
 * Runs whole synchronization passes on a prepared bench and checks which profiles were visited, in
 * what order, and what was left behind. A test fills the record and the plan in memory, usually
 * through addProfile, then adjusts them and calls run, which writes the record and turns a failure
 * into its code. During the pass the bench notes the profile in scope at each plan request, the
 * reports and the attempts to open Chrome. The tests compare these with the record and terminal
 * output afterwards.
 */
#include "sync/driver.hpp"

#include <gtest/gtest.h>

#include "chrome/chrome_component.hpp"
#include "core/messages.hpp"
#include "sync/pass_fixture.hpp"
#include "testing/failures.hpp"

namespace vorrel::sync {
namespace {

using fixture::PassFixture;

// The three ids differ in their first four characters, from which addProfile makes the certificate
// names. In code point order "A" (0x41) comes before "a" (0x61) and "b" (0x62).
const std::string kUpper = "AAAAAAAA-1111-4111-8111-111111111111";
const std::string kLowerA = "aaaaaaaa-2222-4222-8222-222222222222";
const std::string kLowerB = "bbbbbbbb-3333-4333-8333-333333333333";
const std::string kReviewLine = std::string(core::messages::kReviewLine);


long reviewLines(const platform::fake::ScriptedTerminal& terminal) {
    return std::count(terminal.output.begin(), terminal.output.end(), kReviewLine);
}

// Separated profiles, each with one installed and verified assignment, so that a pass over a
// profile that works is "/plan" and one "/report".
class SyncDriverTest : public ::testing::Test {
protected:
    // The isolationVersion entry makes the record count as separated; tests of the shared data
    // directory erase it. With the mapping still empty there is no profile to visit.
    void SetUp() override {
        record = {{"token", PassFixture::kToken}, {"isolationVersion", 1}, {"mapping", core::Json::object()}};
        bench.plan = {{"assignments", core::Json::array()}};
    }
    // Plan, keychain, record and preferences must agree, or the profile would need an
    // installation. For kLowerA the certificate is "c-aaaa" in all of them, with rule revision 2.
    // A test that wants work to be done changes one side afterwards.
    void addProfile(const std::string& id, const std::string& folder) {
        record["mapping"][id] = folder;
        const std::string certificate = "c-" + id.substr(0, 4);
        bench.plan["assignments"].push_back(bench.assignment(id, certificate));
        bench.inKeychain(certificate);
        record["installed"][id] = certificate;
        record["ruleRevisions"][id] = 2;
        bench.writePreferences(folder, core::Json::object(), id);
    }
    // "/plan" fails with `code` while the operation concerns one of `profiles`.
    void planFailsFor(std::map<std::string, std::string> profiles) {
        // The map is captured by value because the handler is called long after this function has
        // returned. The plan is read through this, so later changes to it are still seen.
        bench.overrides["/plan"] = [this, profiles](const auto&) -> core::Json {
            const auto found = profiles.find(bench.context.operationProfile().value_or(""));
            if (found != profiles.end()) throw core::failure(core::errorCodeNamed(found->second).value());
            return bench.plan;
        };
    }
    // Writing the record first means that edits to the member take effect here, and that a second
    // run starts from the same state whatever the first one wrote. The result is empty when the
    // pass did not fail.
    std::optional<std::string> run(bool interactive) {
        bench.writeRecord(record);
        return testing::failureCode([&] { sync(bench.context, interactive); });
    }
    std::vector<std::string> reportedProfiles() {
        std::vector<std::string> ids;
        for (const auto& entry : bench.reports()) ids.push_back(entry[0].get<std::string>());
        return ids;
    }

    PassFixture bench;
    // The state before the pass. What the pass wrote is read back with bench.record(), not from
    // here.
    core::Json record;
};

// The profiles are added in reverse, so the expected order cannot come from the order of adding.
TEST_F(SyncDriverTest, SeparatedProfilesGoInCodePointOrder) {
    addProfile(kLowerB, "Default");
    addProfile(kLowerA, "Profile 1");
    addProfile(kUpper, "Profile 2");
    EXPECT_EQ(run(false), std::nullopt);
    EXPECT_EQ(bench.planScopes, (std::vector<std::string>{kUpper, kLowerA, kLowerB}));
    EXPECT_EQ(reportedProfiles(), (std::vector<std::string>{kUpper, kLowerA, kLowerB}));
    // After the loop the pass puts the scope back to no profile; a leftover one would narrow the
    // next command to kLowerB.
    EXPECT_FALSE(bench.context.operationProfile().has_value());
    EXPECT_FALSE(bench.context.operationRoot().has_value());
}

// The first failure is kept, kLowerA still works and reports, then kLowerB's failure replaces the
// first and is rethrown after the loop. Being interactive, the pass prints one review line for
// each of the two failures.
TEST_F(SyncDriverTest, FailingProfilesDoNotStopTheOthersAndTheLastFailureWins) {
    addProfile(kUpper, "Default");
    addProfile(kLowerA, "Profile 1");
    addProfile(kLowerB, "Profile 2");
    planFailsFor({{kUpper, "connection_error"}, {kLowerB, "pairing_error"}});

    EXPECT_EQ(run(true), "pairing_error");
    EXPECT_EQ(bench.planScopes, (std::vector<std::string>{kUpper, kLowerA, kLowerB}));
    EXPECT_EQ(reportedProfiles(), std::vector<std::string>{kLowerA});
    EXPECT_EQ(reviewLines(bench.mac.terminal), 2);
    EXPECT_FALSE(bench.context.operationProfile().has_value());
}

// The pass's time and scope are the pass's own: the panel sees them while the pass runs, and
// whatever way it ends, the next command has every Chrome instance in scope and no deadline.
TEST_F(SyncDriverTest, ThePassTimeAndScopeEndWithThePass) {
    addProfile(kLowerA, "Default");
    std::vector<std::optional<platform::Clock::TimePoint>> deadlines;
    // Both rounds share one bench, so the second also starts from whatever the first left in the
    // context.
    for (const bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "a failing pass" : "a pass that works");
        deadlines.clear();
        bench.overrides["/plan"] = [this, &deadlines, fails](const auto&) -> core::Json {
            // Read inside the handler because the deadline exists only while the pass is running.
            deadlines.push_back(bench.context.passDeadline());
            if (fails) throw core::failure(core::ErrorCode::connectionError);
            return bench.plan;
        };
        // The exact comparison below needs the test clock to stand still between this reading and
        // the start of the pass.
        const auto started = bench.mac.clock.now();
        EXPECT_EQ(run(false), fails ? std::optional<std::string>("connection_error") : std::nullopt);
        ASSERT_EQ(deadlines.size(), 1u);
        EXPECT_EQ(deadlines[0], started + bench.context.limits.passTime);
        EXPECT_EQ(bench.context.passDeadline(), std::nullopt);
        EXPECT_FALSE(bench.context.operationProfile().has_value());
        EXPECT_FALSE(bench.context.operationRoot().has_value());
    }
}

// The loop catches std::exception only, so the crash leaves at once: kLowerB is not visited and no
// review line is printed, although the pass is interactive.
TEST_F(SyncDriverTest, CrashInOneProfileIsNotTakenForItsFailure) {
    addProfile(kLowerA, "Default");
    addProfile(kLowerB, "Profile 1");
    bench.overrides["/plan"] = [](const auto&) -> core::Json { throw platform::fake::SimulatedCrash{}; };
    bench.writeRecord(record);
    // Called directly rather than through run, so that the exception itself reaches the check.
    EXPECT_THROW(sync(bench.context, true), platform::fake::SimulatedCrash);
    EXPECT_EQ(bench.planScopes, std::vector<std::string>{kLowerA});
    EXPECT_EQ(reviewLines(bench.mac.terminal), 0);
}

TEST_F(SyncDriverTest, PeriodicPassPrintsNothingForAFailingProfile) {
    addProfile(kLowerA, "Default");
    // "P" (0x50) sorts before "a" (0x61), so this entry is visited first. It fails before any plan
    // request, and kLowerA still gets its turn.
    record["mapping"]["Profile 9"] = "Profile 9";  // not a panel profile id
    EXPECT_EQ(run(false), "profile_error");
    EXPECT_EQ(bench.planScopes, std::vector<std::string>{kLowerA});
    EXPECT_TRUE(bench.mac.terminal.output.empty());
}

// The token is checked before any profile is worked on, so even a profile that is fully set up
// causes no request.
TEST_F(SyncDriverTest, NoTokenIsPairingErrorBeforeAnyRequest) {
    addProfile(kLowerA, "Default");
    record.erase("token");
    EXPECT_EQ(run(true), "pairing_error");
    EXPECT_TRUE(bench.paths().empty());
}

TEST_F(SyncDriverTest, SeparatedWithoutProfilesAsksNothing) {
    EXPECT_EQ(run(false), std::nullopt);
    EXPECT_TRUE(bench.paths().empty());
}

TEST_F(SyncDriverTest, SharedDataDirectoryIsOnePassOverEveryProfile) {
    record.erase("isolationVersion");
    record["mapping"] = {{kLowerA, "Default"}};
    core::OperationScope leftOver(bench.context);  // left over from an earlier pass of this process
    // The pass has to clear this scope before asking for the plan, or the request would be made
    // for kLowerB instead of for no profile, which is noted as "".
    leftOver.set(kLowerB, bench.context.isolatedRoot / kLowerB);
    EXPECT_EQ(run(false), std::nullopt);
    EXPECT_EQ(bench.planScopes, std::vector<std::string>{""});
}

// The restart has an id but no profile to reopen. That error is thrown ahead of the loop, outside
// its try block, so kLowerA is not visited.
TEST_F(SyncDriverTest, RecordedRestartWithoutProfileStopsThePass) {
    addProfile(kLowerA, "Default");
    record["chromeRestartId"] = "restart-0";
    EXPECT_EQ(run(false), "reopen_error");
    EXPECT_TRUE(bench.paths().empty());
}

TEST_F(SyncDriverTest, RecordedRestartReopensItsProfileBeforeTheLoop) {
    addProfile(kLowerA, "Default");
    addProfile(kLowerB, "Profile 1");
    record["chromeRestartId"] = "restart-0";
    // The profile that comes second in the loop, so its reopening can be told apart from an
    // ordinary turn.
    record["chromeRestartProfile"] = kLowerB;

    EXPECT_EQ(run(false), std::nullopt);
    // Guards the index below, and shows that the loop does not reopen Chrome again once the
    // restart is finished.
    ASSERT_EQ(bench.opens.size(), 1u);
    const std::string directory = (bench.context.isolatedRoot / kLowerB).string();
    EXPECT_EQ(bench.opens[0], (std::vector<std::string>{"-n", "-a", "Google Chrome", "--args",
                                                        "--user-data-dir=" + directory, "--profile-directory=Profile 1",
                                                        "--restore-last-session"}));
    const auto paths = bench.paths();
    ASSERT_FALSE(paths.empty());
    // The finished restart is reported before the first plan is requested.
    EXPECT_EQ(paths.front(), "/restart/restart-0/finished");
    EXPECT_EQ(bench.planScopes, (std::vector<std::string>{kLowerA, kLowerB}));
    EXPECT_FALSE(bench.record().contains("chromeRestartId"));
}

// kLowerA's new certificate is installed, but its Chrome does not come back and the restart stays
// recorded. At kLowerB's turn the loop tries it again before entering its try block, so this
// failure ends the pass instead of being kept for later.
TEST_F(SyncDriverTest, RestartThatCannotBeReopenedInsideTheLoopEndsThePass) {
    addProfile(kLowerA, "Default");
    addProfile(kLowerB, "Profile 1");
    // kLowerA's certificate changes while its Chrome runs; Chrome will not start again.
    bench.plan["assignments"][0] = bench.assignment(kLowerA, "c-new");
    bench.startChrome(bench.context.isolatedRoot / kLowerA);
    bench.openStatus = 1;

    EXPECT_EQ(run(true), "reopen_error");
    // kLowerA's plan, fetched to decide and to confirm; kLowerB is not visited.
    EXPECT_EQ(bench.planScopes, (std::vector<std::string>{kLowerA, kLowerA}));
    // The installation is recorded despite the failure, and the restart still names kLowerA, so
    // the next pass can reopen it without installing again.
    const core::Json after = bench.record();
    EXPECT_EQ(after["installed"][kLowerA], "c-new");
    EXPECT_EQ(after["chromeRestartProfile"], kLowerA);
    // A failure caught inside the loop would have printed the line, since the pass is interactive.
    EXPECT_EQ(reviewLines(bench.mac.terminal), 0);
}

// The request for separation is still in the record, but preparation runs only while the profiles
// are not yet separated. The pass is then the usual plan and report.
TEST_F(SyncDriverTest, CompletedSeparationIsNotPreparedAgain) {
    addProfile(kLowerA, "Default");
    record["isolationRequested"] = true;
    bench.startChrome(bench.context.isolatedRoot / kLowerA);
    EXPECT_EQ(run(false), std::nullopt);
    EXPECT_FALSE(bench.record().contains("chromeRestartMode"));
    EXPECT_EQ(bench.paths(), (std::vector<std::string>{"/plan", "/report"}));
}

// With separation requested but not done, sync prepares it first. While the restart is not ready
// the preparation returns false, and the pass ends without a failure and without asking for a
// plan.
TEST_F(SyncDriverTest, SeparationThatWaitsEndsThePass) {
    record.erase("isolationVersion");
    record["isolationRequested"] = true;
    record["mapping"] = {{kLowerA, "Default"}};
    bench.writePreferences("Default");
    testing::writeFile(bench.context.chromeRoot / chrome::kLocalState,
                       core::serialize(core::Json{{"profile", {{"info_cache", {{"Default", {{"name", "Persona"}}}}}}}}));
    bench.startChrome();
    bench.restartReady = false;

    EXPECT_EQ(run(false), std::nullopt);
    EXPECT_EQ(bench.paths(), std::vector<std::string>{"/restart"});
    EXPECT_EQ(bench.mac.fakePanel().requests[0].body, (core::Json{{"scope", "migration"}}));
}

}  // namespace
}  // namespace vorrel::sync
