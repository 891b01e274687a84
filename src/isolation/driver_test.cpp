// The separation of profiles driven against a fake panel and a fake Chrome: instances appear
// when "open" starts them and disappear when asked to quit.

#include "isolation/driver.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "core/errors.hpp"
#include "core/messages.hpp"
#include "core/record.hpp"
#include "testing/failures.hpp"
#include "testing/test_context.hpp"

namespace vorrel::isolation {
namespace {

using core::Json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The two ids sort in this order, and profiles are opened in ascending order of id, so every
// expected list of opens names kId1 before kId2.
const std::string kId1 = "11111111-1111-4111-8111-111111111111";
const std::string kId2 = "22222222-2222-4222-8222-222222222222";
const std::string kPending =
    std::string(core::messages::kSeparationPendingLine);
const std::string kSeparated =
    std::string(core::messages::kSeparatedLine);
// Used as the whole argument list of a process, without "--user-data-dir", it stands for Chrome
// running on the shared data directory.
const std::string kChromeProgram = "/Applications/Google Chrome.app/Contents/MacOS/Google Chrome";

// Each test gets its own fake machine with three profiles on disk, no Chrome running and a panel
// that agrees to restarts. Commands the driver runs and processes that exist are kept apart: the
// child handler turns an "open" into a running Chrome, while a test can also start one directly,
// which then does not appear in opens().
class IsolationDriver : public ::testing::Test {
protected:
    void SetUp() override {
        writeChromeProfiles({{"Default", "Personal"}, {"Profile 1", "Trabajo"}, {"Profile 2", "Casa"}});
        // Whatever follows "--args" becomes the argument list of the new process, behind the
        // program path. For profileOpen(kId1, "Profile 1") that is four entries: the program,
        // "--user-data-dir=...", "--profile-directory=Profile 1" and "--restore-last-session". The
        // driver can therefore later recognise by its data directory an instance it opened itself.
        mac.recordedChildren().handler = [this](const platform::Path&, const std::vector<std::string>& arguments) {
            const auto args = std::find(arguments.begin(), arguments.end(), "--args");
            std::vector<std::string> chrome{kChromeProgram};
            // Without "--args" the search ends at arguments.end(), and stepping one past that
            // would be invalid, hence the test first.
            if (args != arguments.end()) chrome.insert(chrome.end(), args + 1, arguments.end());
            startChrome(chrome);
            return 0;
        };
        mac.fakePanel().handler = [this](const panel::FakeClient::Request& request) -> Json {
            // The flag is lowered before the throw, so exactly one report fails and a repeated
            // finish gets through.
            if (failFinished && request.path.ends_with("/finished")) {
                failFinished = false;
                throw core::failure(core::ErrorCode::connectionError);
            }
            // The id given here comes back in the later paths, such as "/restart/R1/closing". The
            // comparison is exact, so those longer paths fall through to the empty object below.
            if (request.path == "/restart") return panelReady ? Json{{"ready", true}, {"id", "R1"}} : Json{{"ready", false}};
            return Json::object();
        };
    }

    // Replaces "Local State" as a whole but deletes no folder written by an earlier call. A second
    // call with a shorter list thus leaves a profile on disk that Chrome no longer lists, unless
    // the test removes the folder too.
    void writeChromeProfiles(const std::vector<std::pair<std::string, std::string>>& profiles) {
        Json cache = Json::object();
        for (const auto& [folder, name] : profiles) {
            cache[folder] = {{"name", name}};
            testing::writeFile(context.chromeRoot / folder / "Preferences", Json{{"unchanged", folder}}.dump());
        }
        // "info_cache" decides two things in the driver: the names given to the profiles, and
        // whether any profile still remains in the shared data directory.
        testing::writeFile(context.chromeRoot / "Local State",
                           Json{{"os_crypt", {{"key", "k"}}}, {"profile", {{"info_cache", cache}}}}.dump());
    }

    // Registers the process with both fakes under one pid, counting up from 100. The application
    // list makes Chrome count as running; the arguments tell which data directory it uses, and
    // sharedChromeRuns skips a process whose arguments it cannot get.
    std::int32_t startChrome(const std::vector<std::string>& arguments) {
        const std::int32_t pid = nextPid++;
        mac.fakeApplications().running.push_back({pid, "com.google.Chrome"});
        mac.fakeProcesses().setArguments(pid, arguments);
        return pid;
    }

    // Reads the file, not the Record a test holds, so the expectations cover what was really
    // saved.
    Json record() { return core::readObject(mac.realFiles, context.configURL); }
    // "Default" is left out of the mapping on purpose: it stays behind, which is why the shared
    // Chrome is normally reopened. Keys a test adds to the returned value exist only in memory
    // until the driver first saves the record.
    Json initialRecord() {
        Json config = {{"token", "tok"}, {"isolationRequested", true}, {"mapping", {{kId1, "Profile 1"}, {kId2, "Profile 2"}}}};
        core::writeObject(mac.realFiles, config, context.configURL);
        return config;
    }
    // Lists the arguments of each child in the order they were run, including runs whose handler
    // returned a failure. Any program other than "open" fails the test here.
    std::vector<std::vector<std::string>> opens() {
        std::vector<std::vector<std::string>> all;
        for (const auto& run : mac.recordedChildren().runs) {
            EXPECT_EQ(run.program, mac.systemRoot / "usr/bin/open");
            all.push_back(run.arguments);
        }
        return all;
    }
    std::vector<std::string> profileOpen(const std::string& id, const std::string& folder) const {
        return {"-n", "-a", "Google Chrome", "--args", "--user-data-dir=" + (context.isolatedRoot / id).string(),
                "--profile-directory=" + folder, "--restore-last-session"};
    }
    // Unlike profileOpen there is no "--profile-directory": the shared Chrome is opened on its
    // data directory alone.
    std::vector<std::string> sharedOpen() const {
        return {"-n", "-a", "Google Chrome", "--args", "--user-data-dir=" + context.chromeRoot.string(),
                "--restore-last-session"};
    }
    // Both halves are needed: the first alone would accept a copy that left the original in place,
    // the second alone a profile that was lost.
    bool moved(const std::string& id, const std::string& folder) const {
        return std::filesystem::exists(context.isolatedRoot / id / folder / "Preferences") &&
               !std::filesystem::exists(context.chromeRoot / folder);
    }

    // The order of these members matters: context refers into mac, and scope is built from
    // context, so mac must be constructed first and destroyed last.
    testing::TestMac mac;
    core::Context& context = mac.context();
    core::OperationScope scope{context};
    std::int32_t nextPid = 100;
    bool panelReady = true;
    bool failFinished = false;
};

TEST_F(IsolationDriver, WithChromeClosedSeparatesInOnePassAndReportsAnEarlierRestartAtTheEnd) {
    Json initial = initialRecord();
    // With Chrome closed, the early report in prepareIsolation is skipped, as it requires a
    // running Chrome. The old id therefore stays in the record until finishIsolation reports it.
    initial["chromeRestartId"] = "old";
    initial["chromeRestartProfile"] = kId1;
    core::Record config(initial);
    // Narrows the operation to one profile beforehand, so that the two checks after the call show
    // that the scope was cleared.
    scope.set(kId1, context.isolatedRoot / kId1);

    EXPECT_TRUE(prepareIsolation(context, scope, config, "tok", /*interactive=*/true));

    EXPECT_FALSE(context.operationProfile());
    EXPECT_FALSE(context.operationRoot());
    // No panel request before the move; the restart recorded earlier is reported finished last.
    EXPECT_THAT(mac.fakePanel().paths(), ElementsAre("/restart/old/finished"));
    EXPECT_EQ(mac.fakePanel().requests[0].token, "tok");
    EXPECT_TRUE(moved(kId1, "Profile 1"));
    EXPECT_TRUE(moved(kId2, "Profile 2"));
    EXPECT_TRUE(std::filesystem::exists(context.support / "profile-migration-backup.json"));
    EXPECT_TRUE(std::filesystem::exists(mac.home / "Applications/Vorrel Profiles/Vorrel · Trabajo.app/Contents/MacOS/launch"));
    EXPECT_TRUE(std::filesystem::exists(mac.home / "Applications/Vorrel Profiles/Vorrel · Casa.app/Contents/Info.plist"));
    // Separated profiles come first, by ascending id; the shared Chrome follows because "Default"
    // is still listed in its "Local State".
    EXPECT_THAT(opens(), ElementsAre(profileOpen(kId1, "Profile 1"), profileOpen(kId2, "Profile 2"), sharedOpen()));
    EXPECT_THAT(mac.terminal.output, ElementsAre(kSeparated));

    // The comparison is with the whole document, so it also proves that no restart key,
    // "isolationMoving" or "launchersPending" is left over.
    const Json expected = {{"token", "tok"},
                           {"isolationRequested", true},
                           {"isolationVersion", 1},
                           {"mapping", {{kId1, "Profile 1"}, {kId2, "Profile 2"}}},
                           {"profileNames", {{kId1, "Trabajo"}, {kId2, "Casa"}}}};
    EXPECT_EQ(record(), expected);
    EXPECT_EQ(config.document(), expected);
}

TEST_F(IsolationDriver, PanelNotReadyLeavesTheRequestedRestartRecordedAndMovesNothing) {
    core::Record config(initialRecord());
    startChrome({kChromeProgram});
    panelReady = false;

    EXPECT_FALSE(prepareIsolation(context, scope, config, "tok", /*interactive=*/true));
    // The second call is not interactive and prints nothing, which is why one pending line is
    // expected for two calls.
    EXPECT_FALSE(prepareIsolation(context, scope, config, "tok", /*interactive=*/false));

    EXPECT_THAT(mac.terminal.output, ElementsAre(kPending));
    EXPECT_THAT(mac.fakePanel().paths(), ElementsAre("/restart", "/restart"));
    EXPECT_EQ(mac.fakePanel().requests[0].body, (Json{{"scope", "migration"}}));
    EXPECT_THAT(mac.fakeApplications().terminated, IsEmpty());
    const Json saved = record();
    // The migration mode is saved before the panel is asked. "isolationMoving" and the names are
    // set only once Chrome is closed, so a refused restart leaves neither.
    EXPECT_EQ(saved["chromeRestartMode"], "migration");
    EXPECT_FALSE(saved.contains("isolationMoving"));
    EXPECT_FALSE(saved.contains("profileNames"));
    EXPECT_FALSE(std::filesystem::exists(context.isolatedRoot));
    EXPECT_THAT(opens(), IsEmpty());
}

// The whole agreed separation: the restart recorded by an earlier certificate change is reported
// first, then the panel is asked with scope "migration", Chrome quits, profiles move, each
// separated profile and the shared Chrome come back, and the panel hears "/finished".
TEST_F(IsolationDriver, AgreedSeparationClosesChromeMovesProfilesAndReopensEverything) {
    Json initial = initialRecord();
    initial["chromeRestartId"] = "old";
    core::Record config(initial);
    const std::int32_t shared = startChrome({kChromeProgram});

    EXPECT_TRUE(prepareIsolation(context, scope, config, "tok", /*interactive=*/false));

    EXPECT_THAT(mac.fakePanel().paths(),
                ElementsAre("/restart/old/finished", "/restart", "/restart/R1/closing", "/restart/R1/finished"));
    EXPECT_EQ(mac.fakePanel().requests[1].body, (Json{{"scope", "migration"}}));
    // Only the instance that ran beforehand is asked to quit; the three opened after the move are
    // left alone.
    EXPECT_THAT(mac.fakeApplications().terminated, ElementsAre(shared));
    EXPECT_TRUE(moved(kId1, "Profile 1"));
    EXPECT_TRUE(moved(kId2, "Profile 2"));
    EXPECT_THAT(opens(), ElementsAre(profileOpen(kId1, "Profile 1"), profileOpen(kId2, "Profile 2"), sharedOpen()));
    EXPECT_THAT(mac.terminal.output, IsEmpty());
    const Json saved = record();
    EXPECT_EQ(saved["isolationVersion"], 1);
    for (const char* key : {"isolationMoving", "chromeRestartId", "chromeRestartMode", "chromeRestartProfile"})
        EXPECT_FALSE(saved.contains(key)) << key;
}

// Chrome starts while the first profile is being moved. The profile already moved is opened in
// its own data directory (the shared one runs already) and the restart is ended before the
// failure is reported; the next run asks again with scope "migration", and the move resumes
// from its journal with the names taken the first time.
TEST_F(IsolationDriver, MoveInterruptedByChromeResumesOnTheNextRun) {
    core::Record config(initialRecord());
    startChrome({kChromeProgram});
    // Starts Chrome at the first move and then removes itself, so the second run is not disturbed.
    // The driver hands isolateStores a check that Chrome is closed, and that check fails from this
    // moment on.
    mac.files.onMutation = [this](const std::string& what) {
        if (what.starts_with("move ")) {
            startChrome({kChromeProgram});
            mac.files.onMutation = nullptr;
        }
    };

    try {
        prepareIsolation(context, scope, config, "tok", /*interactive=*/false);
        FAIL() << "the move went on while Chrome ran";
    } catch (const core::AgentError& error) {
        EXPECT_EQ(error.wireCode(), "migration_error");
    }
    Json saved = record();
    EXPECT_TRUE(core::isTrue(saved, "isolationMoving"));
    EXPECT_EQ(saved["chromeRestartMode"], "migration");
    // Ending the restart drops its id but keeps the mode, and "isolationMoving" stays as well;
    // with it set, the next run does not take the running Chrome for a finished restart.
    EXPECT_FALSE(saved.contains("chromeRestartId"));
    EXPECT_THAT(mac.fakePanel().paths(), ElementsAre("/restart", "/restart/R1/closing", "/restart/R1/cancel"));
    EXPECT_THAT(opens(), ElementsAre(profileOpen(kId1, "Profile 1")));
    EXPECT_EQ(saved["profileNames"], (Json{{kId1, "Trabajo"}, {kId2, "Casa"}}));
    // undoMoves returns at once while Chrome runs, so the first profile stays in its new place
    // instead of being put back.
    EXPECT_TRUE(moved(kId1, "Profile 1"));
    EXPECT_FALSE(moved(kId2, "Profile 2"));

    mac.fakePanel().requests.clear();
    // Building a new Record from the saved file imitates a later run that knows nothing but what
    // was written to disk.
    core::Record savedRecord(saved);
    EXPECT_TRUE(prepareIsolation(context, scope, savedRecord, "tok", /*interactive=*/false));

    EXPECT_THAT(mac.fakePanel().paths(), ElementsAre("/restart", "/restart/R1/closing", "/restart/R1/finished"));
    EXPECT_EQ(mac.fakePanel().requests[0].body, (Json{{"scope", "migration"}}));
    EXPECT_TRUE(moved(kId2, "Profile 2"));
    saved = record();
    EXPECT_EQ(saved["isolationVersion"], 1);
    EXPECT_EQ(saved["profileNames"], (Json{{kId1, "Trabajo"}, {kId2, "Casa"}}));
    EXPECT_FALSE(saved.contains("isolationMoving"));
}

// One profile that cannot be opened keeps none of the others closed: each is opened, the shared
// Chrome too, and the restart stays recorded for the next run, which opens what is missing.
TEST_F(IsolationDriver, AProfileThatCannotBeOpenedKeepsNoOtherClosed) {
    core::Record config(initialRecord());
    startChrome({kChromeProgram});
    bool failFirst = true;
    // The fixture's handler is copied before it is replaced, so that every other open still starts
    // a fake Chrome.
    const auto opensChrome = mac.recordedChildren().handler;
    mac.recordedChildren().handler = [&](const platform::Path& program, const std::vector<std::string>& arguments) {
        if (failFirst && arguments == profileOpen(kId1, "Profile 1")) {
            failFirst = false;
            // A status other than 0 is reported as "reopen_error", and no process is registered
            // for this profile, so the next finish finds it missing.
            return 1;
        }
        return opensChrome(program, arguments);
    };

    EXPECT_EQ(testing::failureCode([&] { prepareIsolation(context, scope, config, "tok", /*interactive=*/false); }), "reopen_error");
    EXPECT_THAT(opens(), ElementsAre(profileOpen(kId1, "Profile 1"), profileOpen(kId2, "Profile 2"), sharedOpen()));
    // The launch failure is rethrown before the panel is told, hence no "/finished" and a record
    // that still holds "R1".
    EXPECT_THAT(mac.fakePanel().paths(), ElementsAre("/restart", "/restart/R1/closing"));
    Json saved = record();
    EXPECT_EQ(saved["chromeRestartId"], "R1");
    EXPECT_EQ(saved["chromeRestartMode"], "migration");

    mac.recordedChildren().runs.clear();
    core::Record savedRecord(saved);
    finishIsolation(context, savedRecord, "tok");
    // The second profile and the shared Chrome have been running since the first attempt, so only
    // the profile that failed is started.
    EXPECT_THAT(opens(), ElementsAre(profileOpen(kId1, "Profile 1")));
    EXPECT_THAT(mac.fakePanel().paths(), ElementsAre("/restart", "/restart/R1/closing", "/restart/R1/finished"));
    EXPECT_FALSE(record().contains("chromeRestartId"));
}

TEST_F(IsolationDriver, NamesOfAnEarlierAttemptStayUnchanged) {
    Json initial = initialRecord();
    // These names differ from those in "Local State" ("Trabajo", "Casa"), so the result shows
    // which source was used. A record that already has names is never given new ones, and the
    // launchers follow the recorded ones.
    initial["profileNames"] = {{kId1, "Oficina"}, {kId2, "Hogar"}};
    core::Record config(initial);

    EXPECT_TRUE(prepareIsolation(context, scope, config, "tok", /*interactive=*/false));

    EXPECT_EQ(record()["profileNames"], (Json{{kId1, "Oficina"}, {kId2, "Hogar"}}));
    EXPECT_TRUE(std::filesystem::exists(mac.home / "Applications/Vorrel Profiles/Vorrel · Oficina.app"));
}

TEST_F(IsolationDriver, ProfilesMissingFromLocalStateAreNamedAfterTheirFolders) {
    // The mapping still holds "Profile 2", but the lookup by folder finds no name, so the folder
    // itself is recorded as the name.
    writeChromeProfiles({{"Default", "Personal"}, {"Profile 1", "Trabajo"}});  // "Profile 2" stays on disk
    core::Record config(initialRecord());

    EXPECT_TRUE(prepareIsolation(context, scope, config, "tok", /*interactive=*/false));

    EXPECT_EQ(record()["profileNames"], (Json{{kId1, "Trabajo"}, {kId2, "Profile 2"}}));
}

TEST_F(IsolationDriver, SharedChromeIsNotReopenedWhenNoProfileStaysBehind) {
    writeChromeProfiles({{"Profile 1", "Trabajo"}, {"Profile 2", "Casa"}});
    // SetUp created this folder, and rewriting "Local State" does not delete it. With both listed
    // profiles moved away, "info_cache" ends up empty and the shared Chrome is not opened.
    std::filesystem::remove_all(context.chromeRoot / "Default");
    core::Record config(initialRecord());

    EXPECT_TRUE(prepareIsolation(context, scope, config, "tok", /*interactive=*/false));

    EXPECT_THAT(opens(), ElementsAre(profileOpen(kId1, "Profile 1"), profileOpen(kId2, "Profile 2")));
}

// "/finished" fails: the record stays in the finishing state, and the repeated finish rewrites
// the launchers, only brings the open profiles forward, does not start the shared Chrome again
// and repeats the call.
TEST_F(IsolationDriver, FailedFinishIsRepeatedWithoutStartingChromeTwice) {
    core::Record config(initialRecord());
    startChrome({kChromeProgram});
    failFinished = true;

    try {
        prepareIsolation(context, scope, config, "tok", /*interactive=*/true);
        FAIL() << "the failed report was swallowed";
    } catch (const core::AgentError& error) {
        EXPECT_EQ(error.wireCode(), "connection_error");
    }
    // The call was interactive, yet the closing line is written only after finishIsolation
    // returns, so a failed report prints nothing.
    EXPECT_THAT(mac.terminal.output, IsEmpty());
    Json saved = record();
    EXPECT_EQ(saved["isolationVersion"], 1);
    EXPECT_EQ(saved["chromeRestartMode"], "migration");
    EXPECT_EQ(saved["chromeRestartId"], "R1");
    const std::size_t started = opens().size();
    // Two separated profiles and the shared Chrome.
    EXPECT_EQ(started, 3u);

    mac.fakePanel().requests.clear();
    // Without the launchers of the first attempt, the check for "Vorrel · Trabajo.app" below can
    // pass only if the repeated finish makes them again.
    std::filesystem::remove_all(mac.home / "Applications/Vorrel Profiles");
    core::Record savedRecord(saved);
    finishIsolation(context, savedRecord, "tok");

    // The list of runs was not cleared, so an equal count means that nothing was started. The two
    // activations are the separated profiles brought forward.
    EXPECT_EQ(opens().size(), started);
    EXPECT_EQ(mac.fakeApplications().activated.size(), 2u);
    EXPECT_THAT(mac.fakePanel().paths(), ElementsAre("/restart/R1/finished"));
    EXPECT_TRUE(std::filesystem::exists(mac.home / "Applications/Vorrel Profiles/Vorrel · Trabajo.app"));
    saved = record();
    for (const char* key : {"chromeRestartId", "chromeRestartMode", "chromeRestartProfile"})
        EXPECT_FALSE(saved.contains(key)) << key;
    EXPECT_EQ(saved["isolationVersion"], 1);
}

TEST_F(IsolationDriver, FinishFailsOnAnUnreadableSharedLocalStateAndKeepsTheRestartRecorded) {
    Json initial = initialRecord();
    initial["isolationVersion"] = 1;
    initial["chromeRestartMode"] = "migration";
    initial["chromeRestartId"] = "R1";
    // Written again because initialRecord saved the file without the three added keys, and the
    // last check reads the id from disk.
    core::writeObject(mac.realFiles, initial, context.configURL);
    core::Record config(initial);
    // finishIsolation reads this file after trying the profiles and before reporting to the panel.
    // The read error leaves it at that point, so the panel hears nothing and the restart is not
    // cleared.
    std::filesystem::remove(context.chromeRoot / "Local State");
    // Places empty folders where a completed move would have put the profiles, since this test
    // enters at the finish without moving anything.
    for (const auto& [id, folder] : {std::pair{kId1, "Profile 1"}, std::pair{kId2, "Profile 2"}})
        std::filesystem::create_directories(context.isolatedRoot / id / folder);

    EXPECT_THROW(finishIsolation(context, config, "tok"), platform::FileError);

    EXPECT_THAT(mac.fakePanel().paths(), IsEmpty());
    EXPECT_EQ(record()["chromeRestartId"], "R1");
}

}  // namespace
}  // namespace vorrel::isolation
