#include "chrome/restart.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <map>

#include "chrome/process_detection.hpp"
#include "core/errors.hpp"
#include "core/record.hpp"
#include "testing/test_context.hpp"

namespace vorrel::chrome {
namespace {

using core::Json;
using Arguments = std::vector<std::string>;
using namespace std::chrono_literals;

const std::string kProfile = "0B4E2F40-2A51-4C7B-9F4B-7A0D2C1E9A11";
const std::string kOtherProfile = "7C9E6679-7425-40DE-944B-E07FC1F90AE7";
const std::string kToken = "secret-token";

// Running applications that can be watched at the moment of a quit request and that can take a
// few looks to go away.
class WatchedApplications : public platform::fake::FakeRunningApplications {
public:
    std::vector<platform::RunningApplication> withBundleIdentifier(const std::string& identifier) override {
        for (auto it = leaving.begin(); it != leaving.end();) {
            if (--it->second > 0) {
                ++it;
                continue;
            }
            const std::int32_t pid = it->first;
            std::erase_if(running, [&](const auto& entry) { return entry.first == pid; });
            it = leaving.erase(it);
        }
        return FakeRunningApplications::withBundleIdentifier(identifier);
    }
    void terminate(const platform::RunningApplication& application) override {
        if (onTerminate) onTerminate(application);
        if (lingering > 0 && !ignoreTerminate.contains(application.pid)) {
            terminated.push_back(application.pid);
            leaving[application.pid] = lingering;
            return;
        }
        FakeRunningApplications::terminate(application);
    }
    // The system's word on an exit: readable at once, as every instance that was asked to quit
    // here is gone by a later look.
    std::unique_ptr<platform::ExitWatch> watchExit(const std::vector<platform::RunningApplication>&) override {
        if (!tellsExits) return nullptr;
        return std::make_unique<ReadyWatch>();
    }
    struct ReadyWatch : platform::ExitWatch {
        ReadyWatch() {
            if (::pipe(ends) == 0) (void)!::write(ends[1], "x", 1);
        }
        ~ReadyWatch() override {
            ::close(ends[0]);
            ::close(ends[1]);
        }
        int descriptor() const override { return ends[0]; }
        int ends[2] = {-1, -1};
    };
    std::function<void(const platform::RunningApplication&)> onTerminate;
    bool tellsExits = false;
    int lingering = 0;  // looks an instance stays after being asked to quit
    std::map<std::int32_t, int> leaving;
};

class RestartTest : public ::testing::Test {
protected:
    RestartTest() {
        core::writeObject(mac.realFiles, initialRecord, context.configURL);
        panel().handler = [this](const panel::FakeClient::Request& request) { return answer(request); };
    }

    testing::TestMac mac;
    // The applications are replaced before the context takes its reference to them.
    bool watched = (mac.applications = std::make_unique<WatchedApplications>(), true);
    core::Context& context = mac.context();
    core::OperationScope scope{context};
    const Json initialRecord = {{"token", kToken}, {"server", "https://panel.test"}};
    const std::string separated = (context.isolatedRoot / kProfile).string();
    // Answers of the panel by path; a missing path answers {}.
    std::map<std::string, std::function<Json()>> answers = {
        {"/restart", [] { return Json{{"ready", true}, {"id", "r-1"}}; }},
    };

    Json answer(const panel::FakeClient::Request& request) {
        const auto found = answers.find(request.path);
        return found == answers.end() ? Json::object() : found->second();
    }
    WatchedApplications& applications() { return dynamic_cast<WatchedApplications&>(*mac.applications); }
    panel::FakeClient& panel() { return mac.fakePanel(); }
    platform::fake::RecordingChildProcess& children() { return mac.recordedChildren(); }
    void chrome(std::int32_t pid, const std::optional<Arguments>& arguments) {
        applications().running.push_back({pid, "com.google.Chrome"});
        if (arguments) mac.fakeProcesses().setArguments(pid, *arguments);
    }
    Json record() { return core::readObject(mac.realFiles, context.configURL); }
    Json separatedRecord() {
        return {{"token", kToken}, {"isolationVersion", 1}, {"mapping", {{kProfile, "Profile 1"}, {kOtherProfile, "Default"}}}};
    }
    Arguments profileOpen() {
        return {"-n", "-a", "Google Chrome", "--args", "--user-data-dir=" + separated, "--profile-directory=Profile 1",
                "--restore-last-session"};
    }
    // Starting Chrome through open makes an instance with those arguments appear.
    void openStartsChrome(std::int32_t pid) {
        children().handler = [this, pid](const platform::Path&, const Arguments& arguments) {
            const auto start = std::find(arguments.begin(), arguments.end(), "--args");
            Arguments process{"/Applications/Google Chrome.app/Contents/MacOS/Google Chrome"};
            if (start != arguments.end()) process.insert(process.end(), start + 1, arguments.end());
            chrome(pid, process);
            return 0;
        };
    }
};

template <typename Call>
void expectFailure(const std::string& code, Call call) {
    try {
        call();
        ADD_FAILURE() << "expected " << code;
    } catch (const core::AgentError& error) {
        EXPECT_EQ(error.wireCode(), code);
    }
}

TEST_F(RestartTest, StoreUrlKeepsTheIdAsGivenAndRefusesOthersAndLinks) {
    EXPECT_EQ(storeURL(context, kProfile).string(), context.isolatedRoot.string() + "/" + kProfile);
    const std::string lower = "0b4e2f40-2a51-4c7b-9f4b-7a0d2c1e9a11";
    EXPECT_EQ(storeURL(context, lower).string(), context.isolatedRoot.string() + "/" + lower);
    for (const std::string id : {"Default", "Profile 1", "", "0B4E2F40-2A51-4C7B-9F4B-7A0D2C1E9A1", "../x",
                                 "0B4E2F40-2A51-4C7B-9F4B-7A0D2C1E9A11/.."})
        expectFailure("profile_error", [&] { storeURL(context, id); });

    std::filesystem::create_directories(mac.home / "elsewhere");
    std::filesystem::create_directories(context.isolatedRoot);
    std::filesystem::create_directory_symlink(mac.home / "elsewhere", context.isolatedRoot / kOtherProfile);
    expectFailure("profile_error", [&] { storeURL(context, kOtherProfile); });
    EXPECT_EQ(storeURL(context, kProfile).string(), separated);  // still fine beside it
    std::filesystem::rename(context.isolatedRoot, mac.home / "moved");
    std::filesystem::create_directory_symlink(mac.home / "moved", context.isolatedRoot);
    expectFailure("profile_error", [&] { storeURL(context, kProfile); });
}

TEST_F(RestartTest, UseProfileSetsTheScopeTogetherAndKeepsItOnARefusal) {
    useProfile(scope, kProfile);
    EXPECT_EQ(context.operationProfile(), kProfile);
    EXPECT_EQ(context.operationRoot(), platform::Path(separated));
    expectFailure("profile_error", [&] { useProfile(scope, "Profile 1"); });
    EXPECT_EQ(context.operationProfile(), kProfile);
    EXPECT_EQ(context.operationRoot(), platform::Path(separated));
    useProfile(scope, std::nullopt);
    EXPECT_EQ(context.operationProfile(), std::nullopt);
    EXPECT_EQ(context.operationRoot(), std::nullopt);
}

TEST_F(RestartTest, PrepareWithoutChromeAsksNothing) {
    core::Record config(initialRecord);
    EXPECT_TRUE(prepareChromeRestart(context, config, kToken));
    EXPECT_TRUE(panel().requests.empty());
    EXPECT_EQ(config.document(), initialRecord);
    useProfile(scope, kProfile);
    chrome(3, Arguments{"Chrome"});  // the default data directory is not the scope
    EXPECT_TRUE(prepareChromeRestart(context, config, kToken));
    EXPECT_TRUE(panel().requests.empty());
}

TEST_F(RestartTest, RequestBodyFollowsTheScopeAndUnreadyAnswersChangeNothing) {
    struct Case {
        std::optional<std::string> profile;
        std::optional<Json> mode;
        Json body;
    };
    const std::vector<Case> bodies = {
        {std::nullopt, std::nullopt, {{"scope", "mac"}}},
        {std::nullopt, Json("migration"), {{"scope", "migration"}}},
        {std::nullopt, Json(5), {{"scope", "mac"}}},
        {kProfile, Json("migration"), {{"scope", "profile"}, {"profileIds", {kProfile}}}},
    };
    const std::vector<Json> unready = {
        {{"ready", true}}, {{"ready", "true"}, {"id", "r-1"}}, {{"ready", false}, {"id", "r-1"}},
        {{"ready", true}, {"id", 5}}, Json::object(), {{"ready", 1}, {"id", "r-1"}},
    };
    chrome(3, Arguments{"Chrome", "--user-data-dir=" + separated});
    for (const auto& c : bodies) {
        for (const auto& reply : unready) {
            panel().requests.clear();
            answers["/restart"] = [reply] { return reply; };
            useProfile(scope, c.profile);
            Json initial = initialRecord;
            if (c.mode) initial["chromeRestartMode"] = *c.mode;
            core::Record config(initial);
            const Json before = initial;
            EXPECT_FALSE(prepareChromeRestart(context, config, kToken)) << reply;
            ASSERT_EQ(panel().requests.size(), 1u) << reply;
            EXPECT_EQ(panel().requests[0].path, "/restart");
            EXPECT_EQ(panel().requests[0].token, kToken);
            EXPECT_EQ(panel().requests[0].body, c.body);
            EXPECT_EQ(config.document(), before);
            EXPECT_EQ(record(), initialRecord);
            EXPECT_TRUE(applications().terminated.empty());
        }
    }
}

TEST_F(RestartTest, ReadyPanelHearsClosingThenTheRecordIsWrittenThenChromeQuits) {
    useProfile(scope, kProfile);
    chrome(3, Arguments{"Chrome"});
    chrome(4, Arguments{"Chrome", "--user-data-dir", separated});
    answers["/restart/r-1/closing"] = [this] {
        EXPECT_EQ(record(), initialRecord);
        EXPECT_TRUE(applications().terminated.empty());
        return Json::object();
    };
    int checked = 0;
    applications().onTerminate = [&](const platform::RunningApplication&) {
        EXPECT_EQ(core::stringMember(record(), "chromeRestartId"), "r-1");
        EXPECT_EQ(core::stringMember(record(), "chromeRestartProfile"), kProfile);
        ++checked;
    };
    core::Record config(initialRecord);
    EXPECT_TRUE(prepareChromeRestart(context, config, kToken));
    EXPECT_EQ(checked, 1);
    EXPECT_EQ(applications().terminated, (std::vector<std::int32_t>{4}));
    EXPECT_EQ(panel().paths(), (std::vector<std::string>{"/restart", "/restart/r-1/closing"}));
    EXPECT_EQ(panel().requests[1].body, Json::object());
    Json expected = initialRecord;
    expected["chromeRestartId"] = "r-1";
    expected["chromeRestartProfile"] = kProfile;
    EXPECT_EQ(config.document(), expected);
    EXPECT_EQ(record(), expected);
    EXPECT_EQ(mac.clock.slept(), 0ms);
}

TEST_F(RestartTest, ChromeThatTakesAWhileIsWaitedForInPolls) {
    chrome(3, Arguments{"Chrome"});
    chrome(4, Arguments{"Chrome", "--user-data-dir=/elsewhere"});
    applications().lingering = 30;
    core::Record config(initialRecord);
    EXPECT_TRUE(prepareChromeRestart(context, config, kToken));
    EXPECT_EQ(applications().terminated, (std::vector<std::int32_t>{3, 4}));  // no scope: every instance
    EXPECT_GT(mac.clock.slept(), 0ms);
    EXPECT_LT(mac.clock.slept(), 20s);
    EXPECT_EQ(mac.clock.slept().count() % 200, 0);
    EXPECT_EQ(core::stringMember(record(), "chromeRestartId"), "r-1");
    EXPECT_FALSE(record().contains("chromeRestartProfile"));
}

TEST_F(RestartTest, ChromeRefusingToQuitCancelsAndCleansTheRecord) {
    for (const bool cancelFails : {false, true}) {
        panel().requests.clear();
        applications().running.clear();
        applications().terminated.clear();
        const auto start = mac.clock.now();
        chrome(3, Arguments{"Chrome"});
        applications().ignoreTerminate = {3};
        if (cancelFails) answers["/restart/r-1/cancel"] = []() -> Json { throw core::failure(core::ErrorCode::connectionError); };
        Json initial = initialRecord;
        initial["chromeRestartMode"] = "migration";
        core::Record config(initial);
        EXPECT_FALSE(prepareChromeRestart(context, config, kToken));
        EXPECT_EQ(mac.clock.now() - start, 20s);
        EXPECT_EQ(panel().paths(),
                  (std::vector<std::string>{"/restart", "/restart/r-1/closing", "/restart/r-1/cancel"}));
        // The instance asked to quit is kept, to be reopened whenever it goes.
        Json expected = initialRecord;
        expected["chromeRestartMode"] = "migration";
        expected["chromeQuitAsked"] = Json::array({{{"pid", 3}, {"directory", context.chromeRoot.string()}}});
        EXPECT_EQ(config.document(), expected);
        EXPECT_EQ(record(), expected);
    }
}

// An instance that goes between two looks leaves no exit to wait for: the wait ends on the look
// that no longer lists it, with no poll interval spent.
TEST_F(RestartTest, AQuitSeenOnTheNextLookCostsNoPoll) {
    chrome(3, Arguments{"Chrome"});
    applications().lingering = 2;
    applications().tellsExits = true;
    mac.clock.tellWithin = 1s;
    core::Record config(initialRecord);
    EXPECT_TRUE(prepareChromeRestart(context, config, kToken));
    EXPECT_EQ(mac.clock.slept(), 0ms);
    EXPECT_EQ(applications().terminated, (std::vector<std::int32_t>{3}));
}

// Such an instance counts as running on the profile's data directory but is never asked to
// quit, so no restart could ever close the scope: nothing is asked for and nothing quits.
TEST_F(RestartTest, InstanceThatCannotBePlacedBesideTheProfilesOwnQuitsNothing) {
    useProfile(scope, kProfile);
    chrome(4, Arguments{"Chrome", "--user-data-dir=" + separated});
    chrome(5, std::nullopt);
    core::Record config(initialRecord);
    EXPECT_FALSE(prepareChromeRestart(context, config, kToken));
    EXPECT_TRUE(applications().terminated.empty());
    EXPECT_TRUE(panel().paths().empty());
    EXPECT_EQ(config.document(), initialRecord);
    EXPECT_EQ(record(), initialRecord);
}

// A wait that runs out gives back every instance that did quit, on its own data directory and
// with its last session, before the panel hears "/cancel".
TEST_F(RestartTest, AQuitThatRunsOutReopensWhatDidQuit) {
    chrome(3, Arguments{"Chrome"});
    chrome(6, Arguments{"Chrome", "--user-data-dir=/elsewhere"});
    applications().ignoreTerminate = {6};
    openStartsChrome(9);
    core::Record config(initialRecord);
    EXPECT_FALSE(prepareChromeRestart(context, config, kToken));
    EXPECT_EQ(applications().terminated, (std::vector<std::int32_t>{3, 6}));
    ASSERT_EQ(children().runs.size(), 1u);
    EXPECT_EQ(children().runs[0].arguments, (Arguments{"-n", "-a", "Google Chrome", "--args",
                                                    "--user-data-dir=" + context.chromeRoot.string(), "--restore-last-session"}));
    EXPECT_EQ(panel().paths(), (std::vector<std::string>{"/restart", "/restart/r-1/closing", "/restart/r-1/cancel"}));
    Json expected = initialRecord;
    expected["chromeQuitAsked"] = Json::array({{{"pid", 6}, {"directory", "/elsewhere"}}});
    EXPECT_EQ(record(), expected);

    // Chrome that cannot be reopened: the restart is still cancelled and cleaned, the failure is
    // passed up, and the instance that quit is kept to be reopened later.
    applications().running = {{3, "com.google.Chrome"}, {6, "com.google.Chrome"}};
    children().handler = [](const platform::Path&, const Arguments&) { return 1; };
    panel().requests.clear();
    config = core::Record(initialRecord);
    expectFailure("reopen_error", [&] { prepareChromeRestart(context, config, kToken); });
    EXPECT_EQ(panel().paths().back(), "/restart/r-1/cancel");
    expected["chromeQuitAsked"] = Json::array(
        {{{"pid", 3}, {"directory", context.chromeRoot.string()}}, {{"pid", 6}, {"directory", "/elsewhere"}}});
    EXPECT_EQ(record(), expected);
}

// A restart that closed Chrome gives back everything it asked to quit: the scope's Chrome through
// the recorded restart, an instance on another data directory on its own, and one whose data
// directory is not known only once, as the scope's Chrome.
TEST_F(RestartTest, ARestartReopensEveryInstanceItQuitOnce) {
    struct Case {
        const char* name;
        std::optional<Arguments> second;
        std::vector<Arguments> opens;
    };
    const Arguments scopeOpen{"-a", "Google Chrome", "--args", "--restore-last-session"};
    const Case cases[] = {
        {"another data directory", Arguments{"Chrome", "--user-data-dir=/elsewhere"},
         {scopeOpen, {"-n", "-a", "Google Chrome", "--args", "--user-data-dir=/elsewhere", "--restore-last-session"}}},
        {"data directory unknown", std::nullopt, {scopeOpen}},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        applications().running.clear();
        applications().terminated.clear();
        mac.fakeProcesses().areas.clear();
        children().runs.clear();
        core::writeObject(mac.realFiles, initialRecord, context.configURL);
        chrome(3, Arguments{"Chrome"});
        chrome(6, row.second);
        core::Record config(initialRecord);
        ASSERT_TRUE(prepareChromeRestart(context, config, kToken));
        EXPECT_EQ(applications().terminated, (std::vector<std::int32_t>{3, 6}));

        std::int32_t next = 20;
        children().handler = [&](const platform::Path&, const Arguments& arguments) {
            const auto start = std::find(arguments.begin(), arguments.end(), "--args");
            Arguments process{"/Applications/Google Chrome.app/Contents/MacOS/Google Chrome"};
            process.insert(process.end(), start + 1, arguments.end());
            chrome(next++, process);
            return 0;
        };
        reopenChrome(context, config, kToken);
        std::vector<Arguments> opens;
        for (const auto& run : children().runs) opens.push_back(run.arguments);
        EXPECT_EQ(opens, row.opens);
        EXPECT_EQ(record(), initialRecord);
    }
}

// Chrome that goes only after the restart gave up (a slow quit, a page asking to stay) is
// reopened by the first pass that sees it gone, on its own data directory or as its separated
// profile, with its last session; while it still runs nothing is opened and it stays recorded.
TEST_F(RestartTest, AnInstanceThatQuitsLateIsReopenedWhenItHasGone) {
    struct Case {
        const char* name;
        bool separatedLayout;
    };
    for (const Case& row : {Case{"shared", false}, Case{"separated", true}}) {
        SCOPED_TRACE(row.name);
        applications().running.clear();
        children().runs.clear();
        children().handler = nullptr;
        panel().requests.clear();
        const Json initial = row.separatedLayout ? separatedRecord() : initialRecord;
        core::writeObject(mac.realFiles, initial, context.configURL);
        if (row.separatedLayout) useProfile(scope, kProfile);
        else useProfile(scope, std::nullopt);
        const std::string directory = row.separatedLayout ? separated : context.chromeRoot.string();
        chrome(3, Arguments{"Chrome", "--user-data-dir=" + directory});
        applications().ignoreTerminate = {3};
        core::Record config(initial);
        EXPECT_FALSE(prepareChromeRestart(context, config, kToken));
        ASSERT_EQ(config.askedQuits().size(), 1u);
        EXPECT_EQ(config.askedQuits()[0].pid, 3);

        reopenChrome(context, config, kToken);  // a later pass: it still runs
        EXPECT_TRUE(children().runs.empty());
        EXPECT_EQ(config.askedQuits().size(), 1u);

        applications().running.clear();  // it has gone now
        openStartsChrome(9);
        panel().requests.clear();
        core::Record later(record());
        reopenChrome(context, later, kToken);
        ASSERT_EQ(children().runs.size(), 1u);
        const Arguments shared{"-n", "-a", "Google Chrome", "--args", "--user-data-dir=" + directory,
                               "--restore-last-session"};
        EXPECT_EQ(children().runs[0].arguments, row.separatedLayout ? profileOpen() : shared);
        EXPECT_TRUE(panel().paths().empty());
        EXPECT_EQ(record(), initial);

        reopenChrome(context, later, kToken);  // done once only
        EXPECT_EQ(children().runs.size(), 1u);
    }
}

// A separated profile's instance that quit while another one on the same scope would not (the
// one that cannot be placed shows up only after the quit was asked) comes back in its own
// instance.
TEST_F(RestartTest, AQuitThatRunsOutReopensTheSeparatedProfile) {
    useProfile(scope, kProfile);
    chrome(4, Arguments{"Chrome", "--user-data-dir=" + separated});
    applications().onTerminate = [this](const platform::RunningApplication&) { chrome(5, std::nullopt); };
    openStartsChrome(9);
    core::Record config(separatedRecord());
    EXPECT_FALSE(prepareChromeRestart(context, config, kToken));
    EXPECT_EQ(applications().terminated, (std::vector<std::int32_t>{4}));
    ASSERT_EQ(children().runs.size(), 1u);
    EXPECT_EQ(children().runs[0].arguments, profileOpen());
    EXPECT_EQ(panel().paths().back(), "/restart/r-1/cancel");
    EXPECT_EQ(record(), separatedRecord());
}

TEST_F(RestartTest, PanelAndRecordFailuresArePassedUpBeforeAnythingQuits) {
    chrome(3, Arguments{"Chrome"});
    answers["/restart"] = []() -> Json { throw core::failure(core::ErrorCode::connectionError); };
    core::Record config(initialRecord);
    expectFailure("connection_error", [&] { prepareChromeRestart(context, config, kToken); });

    answers["/restart"] = [] { return Json{{"ready", true}, {"id", "r-1"}}; };
    answers["/restart/r-1/closing"] = []() -> Json { throw core::failure(core::ErrorCode::pairingError); };
    expectFailure("pairing_error", [&] { prepareChromeRestart(context, config, kToken); });
    EXPECT_EQ(config.document(), initialRecord);
    EXPECT_EQ(record(), initialRecord);

    // The panel was told Chrome is closing: a record that cannot keep the restart calls it off,
    // and a panel that cannot hear that changes nothing of the failure passed up.
    answers.erase("/restart/r-1/closing");
    for (const bool cancelFails : {false, true}) {
        SCOPED_TRACE(cancelFails);
        if (cancelFails) answers["/restart/r-1/cancel"] = []() -> Json { throw core::failure(core::ErrorCode::connectionError); };
        panel().requests.clear();
        mac.files.reset();
        mac.files.failAt(1, platform::fake::FaultyFiles::Mode::once);
        EXPECT_THROW(prepareChromeRestart(context, config, kToken), platform::FileError);
        EXPECT_EQ(panel().paths(), (std::vector<std::string>{"/restart", "/restart/r-1/closing", "/restart/r-1/cancel"}));
        EXPECT_EQ(config.document(), initialRecord);
        EXPECT_EQ(record(), initialRecord);
        EXPECT_TRUE(applications().terminated.empty());
    }
    answers.erase("/restart/r-1/cancel");

    // A failed clean-up after a refused quit is passed up too; the restart stays recorded.
    mac.files.reset();
    mac.files.failAt(2, platform::fake::FaultyFiles::Mode::once);
    applications().ignoreTerminate = {3};
    config = core::Record(initialRecord);
    EXPECT_THROW(prepareChromeRestart(context, config, kToken), platform::FileError);
    EXPECT_EQ(core::stringMember(record(), "chromeRestartId"), "r-1");
}

TEST_F(RestartTest, ReopenWithoutARecordedRestartDoesNothing) {
    core::Record config(initialRecord);
    reopenChrome(context, config, kToken);
    EXPECT_TRUE(panel().requests.empty());
    EXPECT_TRUE(children().runs.empty());
    EXPECT_EQ(config.document(), initialRecord);
}

TEST_F(RestartTest, ReopenRefusesARestartOfAnotherSeparatedProfileAndChangesNothing) {
    struct Case {
        std::optional<Json> restartProfile;
        std::optional<std::string> operationProfile;
    };
    const std::vector<Case> cases = {
        {Json(kOtherProfile), kProfile},
        {std::nullopt, kProfile},
        {Json(kProfile), std::nullopt},
        {Json(5), kProfile},
        {Json(kProfile.substr(0, 8)), kProfile},
    };
    for (const auto& c : cases) {
        useProfile(scope, c.operationProfile);
        Json initial = separatedRecord();
        initial["chromeRestartId"] = "r-1";
        if (c.restartProfile) initial["chromeRestartProfile"] = *c.restartProfile;
        core::writeObject(mac.realFiles, initial, context.configURL);
        const std::string bytes = testing::readFile(context.configURL);
        core::Record config(initial);
        const Json before = initial;
        expectFailure("reopen_error", [&] { reopenChrome(context, config, kToken); });
        EXPECT_EQ(config.document(), before);
        EXPECT_EQ(testing::readFile(context.configURL), bytes);
    }
    EXPECT_TRUE(panel().requests.empty());
    EXPECT_TRUE(children().runs.empty());
}

TEST_F(RestartTest, ReopenLeavesARunningChromeAloneAndFinishes) {
    chrome(3, Arguments{"Chrome"});
    Json initial = initialRecord;
    initial["chromeRestartId"] = "r-1";
    initial["chromeRestartProfile"] = kProfile;  // without separation the profile is not checked
    initial["chromeRestartMode"] = "migration";
    core::Record config(initial);
    reopenChrome(context, config, kToken);
    EXPECT_TRUE(children().runs.empty());
    EXPECT_EQ(panel().paths(), (std::vector<std::string>{"/restart/r-1/finished"}));
    Json expected = initialRecord;
    expected["chromeRestartMode"] = "migration";
    EXPECT_EQ(config.document(), expected);
    EXPECT_EQ(record(), expected);
}

TEST_F(RestartTest, ReopenStartsChromeGenerallyAndWaitsForIt) {
    openStartsChrome(8);
    Json initial = initialRecord;
    initial["chromeRestartId"] = "r-1";
    core::Record config(initial);
    reopenChrome(context, config, kToken);
    ASSERT_EQ(children().runs.size(), 1u);
    EXPECT_EQ(children().runs[0].program, mac.systemRoot / "usr/bin/open");
    EXPECT_EQ(children().runs[0].arguments, (Arguments{"-a", "Google Chrome", "--args", "--restore-last-session"}));
    EXPECT_EQ(panel().paths(), (std::vector<std::string>{"/restart/r-1/finished"}));
    EXPECT_EQ(record(), initialRecord);
}

TEST_F(RestartTest, ReopenFailuresKeepTheRestartRecorded) {
    Json recorded = initialRecord;
    recorded["chromeRestartId"] = "r-1";
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::optional<std::string> code;  // none: a launch failure
        std::chrono::milliseconds waited;
    };
    const std::vector<Case> cases = {
        {"open fails", [&] { children().status = 1; }, "reopen_error", 0ms},
        {"open cannot start", [&] {
             children().handler = [](const platform::Path&, const Arguments&) -> int {
                 throw platform::LaunchError("cannot start open");
             };
         }, std::nullopt, 0ms},
        {"Chrome never appears", [&] { children().status = 0; }, "reopen_error", 15s},
        {"panel does not hear finished", [&] {
             openStartsChrome(9);
             answers["/restart/r-1/finished"] = []() -> Json { throw core::failure(core::ErrorCode::connectionError); };
         }, "connection_error", 0ms},
    };
    for (const auto& c : cases) {
        applications().running.clear();
        children().handler = nullptr;
        core::writeObject(mac.realFiles, recorded, context.configURL);
        c.arrange();
        const auto start = mac.clock.now();
        core::Record config(recorded);
        if (c.code) {
            expectFailure(*c.code, [&] { reopenChrome(context, config, kToken); });
        } else {
            EXPECT_THROW(reopenChrome(context, config, kToken), platform::LaunchError) << c.name;
        }
        EXPECT_EQ(mac.clock.now() - start, c.waited) << c.name;
        EXPECT_EQ(config.document(), recorded) << c.name;
        EXPECT_EQ(record(), recorded) << c.name;
    }
    EXPECT_EQ(panel().paths(), (std::vector<std::string>{"/restart/r-1/finished"}));
}

TEST_F(RestartTest, ReopenOfASeparatedProfileStartsItsOwnInstance) {
    useProfile(scope, kProfile);
    chrome(3, Arguments{"Chrome"});  // the default data directory does not count
    openStartsChrome(8);
    Json initial = separatedRecord();
    initial["chromeRestartId"] = "r-1";
    initial["chromeRestartProfile"] = kProfile;
    core::Record config(initial);
    reopenChrome(context, config, kToken);
    ASSERT_EQ(children().runs.size(), 1u);
    EXPECT_EQ(children().runs[0].arguments, profileOpen());
    EXPECT_EQ(panel().paths(), (std::vector<std::string>{"/restart/r-1/finished"}));
    EXPECT_EQ(record(), separatedRecord());
}

TEST_F(RestartTest, LaunchProfileRefusesWhatIsNotASeparatedMappedProfile) {
    struct Case {
        const char* name;
        std::string id;
        Json config;
    };
    Json notSeparated = separatedRecord();
    notSeparated.erase("isolationVersion");
    Json versionText = separatedRecord();
    versionText["isolationVersion"] = "1";
    Json versionTwo = separatedRecord();
    versionTwo["isolationVersion"] = 2;
    Json folderNumber = separatedRecord();
    folderNumber["mapping"][kProfile] = 1;
    const std::vector<Case> cases = {
        {"not a UUID", "Profile 1", separatedRecord()},
        {"not mapped", "A6B2D7C0-0000-4000-8000-000000000001", separatedRecord()},
        {"not separated", kProfile, notSeparated},
        {"version as text", kProfile, versionText},
        {"other version", kProfile, versionTwo},
        {"folder not a string", kProfile, folderNumber},
        {"mapping not an object", kProfile, Json{{"isolationVersion", 1}, {"mapping", Json::array({kProfile})}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectFailure("profile_error", [&] { launchProfile(context, c.id, core::Record(c.config)); });
    }
    EXPECT_TRUE(children().runs.empty());
}

TEST_F(RestartTest, LaunchProfileNeverOpensASecondInstanceOfTheSameDataDirectory) {
    useProfile(scope, kOtherProfile);  // every instance is looked at, whatever the scope
    openStartsChrome(8);
    launchProfile(context, kProfile, core::Record(separatedRecord()));
    ASSERT_EQ(children().runs.size(), 1u);
    EXPECT_EQ(children().runs[0].program, mac.systemRoot / "usr/bin/open");
    EXPECT_EQ(children().runs[0].arguments, profileOpen());
    EXPECT_TRUE(applications().activated.empty());

    launchProfile(context, kProfile, core::Record(separatedRecord()));
    EXPECT_EQ(applications().activated, (std::vector<std::int32_t>{8}));
    launchProfile(context, kProfile, core::Record(separatedRecord()), false);
    EXPECT_EQ(applications().activated, (std::vector<std::int32_t>{8}));
    EXPECT_EQ(children().runs.size(), 1u);
    EXPECT_TRUE(panel().requests.empty());
}

TEST_F(RestartTest, LaunchProfileFailsWhenOpenFailsOrTheInstanceNeverAppears) {
    chrome(3, Arguments{"Chrome"});
    chrome(4, std::nullopt);  // cannot be placed: not taken for the profile's instance
    children().status = 1;
    expectFailure("reopen_error", [&] { launchProfile(context, kProfile, core::Record(separatedRecord())); });
    EXPECT_EQ(mac.clock.slept(), 0ms);
    children().status = 0;
    expectFailure("reopen_error", [&] { launchProfile(context, kProfile, core::Record(separatedRecord())); });
    EXPECT_EQ(mac.clock.slept(), 20s);
    children().handler = [](const platform::Path&, const Arguments&) -> int { throw platform::LaunchError("no open"); };
    EXPECT_THROW(launchProfile(context, kProfile, core::Record(separatedRecord())), platform::LaunchError);
    EXPECT_TRUE(applications().activated.empty());
}

}  // namespace
}  // namespace vorrel::chrome
