// Process detection and restarts against real processes: the simulated Chrome started through
// the simulated /usr/bin/open, the real process table and the running-application stand-in.
// Only the clock is fake; each of its sleeps yields a little real time to the processes.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "chrome/process_detection.hpp"
#include "chrome/restart.hpp"
#include "core/errors.hpp"
#include "core/record.hpp"
#include "platform/linux/linux_process_table.hpp"
#include "platform/posix/posix_system.hpp"
#include "platform/sim/applications/sim_bundles.hpp"
#include "platform/sim/applications/sim_mac.hpp"
#include "platform/sim/applications/sim_running_applications.hpp"
#include "testing/child_processes.hpp"
#include "testing/test_context.hpp"

namespace vorrel::chrome {
namespace {

using core::Json;
using Arguments = std::vector<std::string>;
using namespace std::chrono_literals;

// Names both the scope passed to useProfile and the folder under isolatedRoot that `separated`
// points at, so both have to come from this one string.
const std::string kProfile = "0B4E2F40-2A51-4C7B-9F4B-7A0D2C1E9A11";
const std::string kToken = "secret-token";

// Polls in real time, not on the fake clock: 1000 looks with 2 ms sleeps between them give about
// two seconds. The condition may run up to `looks` + 1 times, so it has to bear being repeated.
bool eventually(const std::function<bool()>& condition, int looks = 1000) {
    for (int i = 0; i < looks; ++i) {
        if (condition()) return true;
        ::usleep(2000);
    }
    // One more look after the last sleep, so that a change during that sleep still counts.
    return condition();
}

// A quitting process is no longer listed as running once its program is gone, a moment before
// the kernel makes it a zombie: a quit that was waited for is seen here within that moment.
bool gone(std::int32_t pid) {
    // 250 looks of 2 ms bound this wait to about half a second, well below the default of
    // `eventually`.
    return eventually([&] { return !testing::processAlive(pid); }, 250);
}

// Lets the real world watch the moment a quit is asked for.
class WatchedApplications : public platform::RunningApplications {
public:
    explicit WatchedApplications(const platform::Path& root) : inner_(root) {}
    std::vector<platform::RunningApplication> withBundleIdentifier(const std::string& identifier) override {
        return inner_.withBundleIdentifier(identifier);
    }
    void terminate(const platform::RunningApplication& application) override {
        if (onTerminate) onTerminate(application);
        terminated.push_back(application.pid);
        inner_.terminate(application);
    }
    void activate(const platform::RunningApplication& application) override { inner_.activate(application); }
    std::unique_ptr<platform::ExitWatch> watchExit(const std::vector<platform::RunningApplication>& watched) override {
        return inner_.watchExit(watched);
    }
    std::function<void(const platform::RunningApplication&)> onTerminate;
    std::vector<std::int32_t> terminated;

private:
    platform::sim::SimRunningApplications inner_;
};

class SimulatedChromeTest : public ::testing::Test {
protected:
    // The body runs after every member initialiser, so the record file and the panel handler are
    // set up on the already replaced parts of `mac`. The handler looks in `answers` at each
    // request, which lets a test change an answer later. A path without an entry gets an empty
    // object.
    SimulatedChromeTest() {
        core::writeObject(mac.realFiles, initialRecord, context.configURL);
        mac.fakePanel().handler = [this](const panel::FakeClient::Request& request) {
            const auto found = answers.find(request.path);
            return found == answers.end() ? Json::object() : found->second();
        };
    }

    testing::TestMac mac;
    // Run for its effect. Members are initialised in declaration order, so the real processes, the
    // process table and the watched applications are in place before `simulated`, `context` and
    // `scope` are built. Moving it below them would break that order.
    bool real = [this] {
        mac.children = std::make_unique<platform::posix::SpawnedProcess>();
        mac.processes = std::make_unique<platform::linuxos::ProcFsProcessTable>();
        mac.applications = std::make_unique<WatchedApplications>(mac.systemRoot);
        mac.clock = platform::fake::FakeClock(10ms);
        return true;
    }();
    platform::sim::SimulatedMac simulated{mac.systemRoot};
    core::Context& context = mac.context();
    // Built from `context` and therefore declared after it; it is also destroyed before it. The
    // tests narrow this scope with useProfile.
    core::OperationScope scope{context};
    platform::posix::SpawnedProcess open;
    const Json initialRecord = {{"token", kToken}};
    const std::string separated = (context.isolatedRoot / kProfile).string();
    // Functions rather than fixed values, so that an answer can also check the state of the world
    // at the moment of its request. The id "r-1" given here turns up again in the later paths,
    // such as /restart/r-1/closing.
    std::map<std::string, std::function<Json()>> answers = {
        {"/restart", [] { return Json{{"ready", true}, {"id", "r-1"}}; }},
    };

    // The cast to a reference throws if a test has put another kind of applications object into
    // `mac`.
    WatchedApplications& applications() { return dynamic_cast<WatchedApplications&>(*mac.applications); }
    // Reads the file again on each call, so it shows what has been stored and not what a test's
    // `config` holds in memory.
    Json record() { return core::readObject(mac.realFiles, context.configURL); }
    std::vector<Json> events(const std::string& kind) {
        std::vector<Json> found;
        for (const auto& event : platform::sim::simulatedChromeEvents(mac.systemRoot))
            if (core::stringMember(event, "event") == kind) found.push_back(event);
        return found;
    }
    // The start events once `count` are logged: an instance is placed from the process table
    // a moment before the simulated Chrome has written its start.
    std::vector<Json> starts(std::size_t count) {
        // The result of the wait is dropped: after a timeout the list may be shorter than `count`,
        // so callers check its size before they use back().
        eventually([&] { return events("start").size() >= count; });
        return events("start");
    }
    // Starts a new simulated Chrome through open, as a user would, and returns its pid.
    std::int32_t startChrome(const Arguments& switches) {
        // Counted before open runs, so that instances started earlier cannot be taken for the new
        // one: with two starts logged, the wait goes on until there is a third, and its pid is the
        // last. This holds as long as instances are started one at a time.
        const std::size_t before = platform::sim::simulatedChromeStarts(mac.systemRoot).size();
        Arguments arguments{"-n", "-a", "Google Chrome", "--args"};
        arguments.insert(arguments.end(), switches.begin(), switches.end());
        EXPECT_EQ(open.run(mac.systemRoot / "usr/bin/open", arguments), 0);
        std::int32_t pid = 0;
        EXPECT_TRUE(eventually([&] {
            const auto starts = platform::sim::simulatedChromeStarts(mac.systemRoot);
            if (starts.size() <= before) return false;
            pid = starts.back();
            return true;
        }));
        // Still 0 if no start was logged in time, since EXPECT_TRUE records the failure without
        // leaving the function.
        return pid;
    }
    // The mapping from profile id to Chrome folder is where the switch --profile-directory=Profile
    // 1 in the launches below comes from.
    Json separatedRecord() {
        return {{"token", kToken}, {"isolationVersion", 1}, {"mapping", {{kProfile, "Profile 1"}}}};
    }
};

TEST_F(SimulatedChromeTest, RealProcessesArePlacedOnTheirDataDirectories) {
    const std::int32_t normalised = startChrome({"--user-data-dir=/a/./b/../c"});
    const std::int32_t plain = startChrome({"--restore-last-session"});
    // The process is expected to report its executable with symbolic links resolved, so the path
    // under the system root is resolved before it is compared.
    const std::string executable =
        std::filesystem::canonical(mac.systemRoot / "Applications/Google Chrome.app/Contents/MacOS/Google Chrome");

    // The argument list comes back exactly as it was passed; only dataDirectory tidies the path,
    // where "/a/./b/../c" loses "." and "b/.." and becomes "/a/c". Without the switch the answer
    // is chromeRoot.
    EXPECT_EQ(processArguments(context, normalised), (Arguments{executable, "--user-data-dir=/a/./b/../c"}));
    EXPECT_EQ(dataDirectory(context, *processArguments(context, normalised)), "/a/c");
    EXPECT_EQ(dataDirectory(context, *processArguments(context, plain)), context.chromeRoot.string());
    EXPECT_EQ(processArguments(context, 0), std::nullopt);
    EXPECT_TRUE(chromeIsRunning(context));
    // With no profile scope set, both instances count, although they run on different data
    // directories.
    EXPECT_EQ(chromeApplications(context).size(), 2u);
}

TEST_F(SimulatedChromeTest, ScopeCountsUnplacedInstancesButNotTheDefaultOne) {
    useProfile(scope, kProfile);
    const std::int32_t standard = startChrome({});
    // The plain instance is placed on the default data directory, which is outside the profile's
    // scope, so it counts neither as running nor as an application of it.
    EXPECT_FALSE(chromeIsRunning(context));
    EXPECT_TRUE(chromeApplications(context).empty());

    // An empty argument makes the argument list unreadable: the instance cannot be placed.
    const std::int32_t unplaced = startChrome({"--user-data-dir=" + separated, ""});
    EXPECT_EQ(processArguments(context, unplaced), std::nullopt);
    // The two questions differ on an instance that cannot be placed: chromeIsRunning counts it,
    // because it may belong to this scope, while chromeApplications leaves it out, because it is
    // not known to.
    EXPECT_TRUE(chromeIsRunning(context));
    EXPECT_TRUE(chromeApplications(context).empty());

    // The trailing slash must not matter: "separated/" and "separated" are the same data
    // directory.
    const std::int32_t own = startChrome({"--user-data-dir=" + separated + "/", "--profile-directory=Profile 1"});
    // ASSERT and not EXPECT, because front() on an empty list would be undefined.
    ASSERT_EQ(chromeApplications(context).size(), 1u);
    EXPECT_EQ(chromeApplications(context).front().pid, own);

    // The unplaced instance would keep any quit from succeeding, so a restart is not even asked
    // for: the profile's own instance keeps running.
    core::Record config(initialRecord);
    EXPECT_FALSE(prepareChromeRestart(context, config, kToken));
    EXPECT_TRUE(applications().terminated.empty());
    EXPECT_TRUE(testing::processAlive(own));
    EXPECT_TRUE(testing::processAlive(standard));
    EXPECT_TRUE(testing::processAlive(unplaced));
    EXPECT_TRUE(mac.fakePanel().paths().empty());
    EXPECT_EQ(record(), initialRecord);
}

TEST_F(SimulatedChromeTest, PanelNotReadyQuitsNothingAndStoresNothing) {
    const std::int32_t pid = startChrome({});
    // Replaces the fixture's ready answer. The handler looks it up only when the request arrives,
    // so changing it here is early enough.
    answers["/restart"] = [] { return Json{{"ready", false}}; };
    core::Record config(initialRecord);
    EXPECT_FALSE(prepareChromeRestart(context, config, kToken));
    EXPECT_TRUE(applications().terminated.empty());
    EXPECT_TRUE(testing::processAlive(pid));
    EXPECT_TRUE(events("quit").empty());
    EXPECT_EQ(record(), initialRecord);
}

TEST_F(SimulatedChromeTest, ReadyRestartQuitsChromeAfterClosingAndRecordingThenReopensIt) {
    const std::int32_t first = startChrome({"--restore-last-session"});
    const std::int32_t second = startChrome({"--user-data-dir=/tmp/another"});
    platform::sim::setKnob(mac.systemRoot, platform::sim::kChromeQuitDelayKnob, "30");
    answers["/restart/r-1/closing"] = [&] {
        EXPECT_TRUE(testing::processAlive(first));
        EXPECT_TRUE(events("quit").empty());
        EXPECT_EQ(record(), initialRecord);
        return Json::object();
    };
    applications().onTerminate = [&](const platform::RunningApplication&) {
        EXPECT_EQ(core::stringMember(record(), "chromeRestartId"), "r-1");
    };
    core::Record config(initialRecord);
    ASSERT_TRUE(prepareChromeRestart(context, config, kToken));
    EXPECT_EQ(applications().terminated, (std::vector<std::int32_t>{first, second}));
    EXPECT_TRUE(gone(first));
    // The other data directory's Chrome is asked to quit too, but the pass waits only for the
    // instances of its own scope: that one goes in its own time.
    EXPECT_TRUE(eventually([&] { return !testing::processAlive(second) && events("quit").size() == 2u; }));
    EXPECT_LT(mac.clock.slept(), 20s);
    EXPECT_EQ(core::stringMember(record(), "chromeRestartId"), "r-1");

    // Both come back with their last session: the scope's Chrome, then the one the restart
    // asked to quit on another data directory.
    reopenChrome(context, config, kToken);
    const auto started = starts(4);
    ASSERT_EQ(started.size(), 4u);
    EXPECT_EQ(started[2]["arguments"], Json::array({"--restore-last-session"}));
    EXPECT_EQ(started[3]["arguments"], Json::array({"--user-data-dir=/tmp/another", "--restore-last-session"}));
    EXPECT_TRUE(testing::processAlive(started[2]["pid"].get<std::int32_t>()));
    EXPECT_TRUE(testing::processAlive(started[3]["pid"].get<std::int32_t>()));
    EXPECT_EQ(mac.fakePanel().paths(),
              (std::vector<std::string>{"/restart", "/restart/r-1/closing", "/restart/r-1/finished"}));
    EXPECT_EQ(record(), initialRecord);
}

// The quit is waited for on the system's word that Chrome has exited, not found at the next
// look: no poll interval passes between the exit and the end of the wait.
TEST_F(SimulatedChromeTest, QuitIsSeenWhenChromeExitsNotAtTheNextPoll) {
    const std::int32_t pid = startChrome({});
    platform::sim::setKnob(mac.systemRoot, platform::sim::kChromeQuitDelayKnob, "50");
    mac.clock.tellWithin = 10s;
    core::Record config(initialRecord);
    ASSERT_TRUE(prepareChromeRestart(context, config, kToken));
    EXPECT_FALSE(chromeIsRunning(context));
    EXPECT_TRUE(gone(pid));
    EXPECT_GE(mac.clock.readableWaits, 1);
    EXPECT_EQ(mac.clock.slept(), 0ms);
}

TEST_F(SimulatedChromeTest, ChromeRefusingToQuitCancelsTheRestartAndCleansTheRecord) {
    platform::sim::setKnob(mac.systemRoot, platform::sim::kChromeIgnoreQuitKnob);
    const std::int32_t pid = startChrome({});
    core::Record config(initialRecord);
    EXPECT_FALSE(prepareChromeRestart(context, config, kToken));
    EXPECT_EQ(mac.fakePanel().paths(),
              (std::vector<std::string>{"/restart", "/restart/r-1/closing", "/restart/r-1/cancel"}));
    EXPECT_GE(mac.clock.slept(), 20s);
    EXPECT_TRUE(testing::processAlive(pid));
    EXPECT_EQ(events("refused-quit").size(), 1u);
    Json expected = initialRecord;
    expected["chromeQuitAsked"] = Json::array({{{"pid", pid}, {"directory", context.chromeRoot.string()}}});
    EXPECT_EQ(config.document(), expected);
    EXPECT_EQ(record(), expected);
}

// A slow quit that ends after the restart gave up: the Chrome it closed comes back with its last
// session at the next pass, instead of staying closed.
TEST_F(SimulatedChromeTest, ChromeQuittingAfterTheDeadlineIsReopenedByTheNextPass) {
    const std::int32_t pid = startChrome({});
    mac.clock = platform::fake::FakeClock(0ms);  // the 20 s go by well before the quit's 4 s
    platform::sim::setKnob(mac.systemRoot, platform::sim::kChromeQuitDelayKnob, "4000");
    core::Record config(initialRecord);
    ASSERT_FALSE(prepareChromeRestart(context, config, kToken));
    EXPECT_EQ(mac.fakePanel().paths().back(), "/restart/r-1/cancel");
    ASSERT_TRUE(testing::processAlive(pid));

    ASSERT_TRUE(eventually([&] { return events("quit").size() == 1u; }, 4000));
    EXPECT_TRUE(gone(pid));
    core::Record later(record());
    reopenChrome(context, later, kToken);
    const auto started = starts(2);
    ASSERT_EQ(started.size(), 2u);
    EXPECT_EQ(started.back()["arguments"],
              Json::array({"--user-data-dir=" + context.chromeRoot.string(), "--restore-last-session"}));
    EXPECT_TRUE(testing::processAlive(started.back()["pid"].get<std::int32_t>()));
    EXPECT_EQ(record(), initialRecord);
}

TEST_F(SimulatedChromeTest, ReopenOfAForeignSeparatedRestartChangesNothing) {
    useProfile(scope, kProfile);
    Json initial = separatedRecord();
    initial["chromeRestartId"] = "r-1";
    // Another profile than the one in scope, so the pending restart on record is not this scope's
    // to finish.
    initial["chromeRestartProfile"] = "7C9E6679-7425-40DE-944B-E07FC1F90AE7";
    core::writeObject(mac.realFiles, initial, context.configURL);
    core::Record config(initial);
    // Compared as raw bytes, so that even a rewrite with the same members but another layout would
    // show.
    const std::string bytes = testing::readFile(context.configURL);
    try {
        reopenChrome(context, config, kToken);
        // Reached only if nothing was thrown. An exception of another type is not caught here and
        // fails the test by itself.
        ADD_FAILURE() << "expected reopen_error";
    } catch (const core::AgentError& error) {
        EXPECT_EQ(error.wireCode(), "reopen_error");
    }
    EXPECT_EQ(testing::readFile(context.configURL), bytes);
    EXPECT_TRUE(mac.fakePanel().requests.empty());
    EXPECT_TRUE(events("start").empty());
}

TEST_F(SimulatedChromeTest, SeparatedProfileRestartTouchesOnlyItsOwnInstance) {
    const std::int32_t standard = startChrome({});
    // Set after the plain instance has started; from here on the calls concern the separated
    // profile alone.
    useProfile(scope, kProfile);
    const Json start = separatedRecord();
    // At first the separated record lives only in `config`, while the file still holds
    // initialRecord. The last check finds it in the file, so a store writes the whole document.
    core::Record config(start);
    launchProfile(context, kProfile, config);
    // Two starts: the plain instance and the one just launched. The data directory comes from the
    // scope's profile and the folder from the mapping.
    auto started = starts(2);
    ASSERT_EQ(started.size(), 2u);
    EXPECT_EQ(started.back()["arguments"],
              Json::array({"--user-data-dir=" + separated, "--profile-directory=Profile 1", "--restore-last-session"}));
    const std::int32_t own = started.back()["pid"].get<std::int32_t>();

    // Opening it again only brings it forward, or does nothing; never a second instance.
    launchProfile(context, kProfile, config);
    // With false as the last argument the running instance is not brought forward, which is why
    // the activation log below has one entry for two calls.
    launchProfile(context, kProfile, config, false);
    EXPECT_EQ(events("start").size(), 2u);
    EXPECT_EQ(platform::sim::readJsonLines(mac.systemRoot / platform::sim::kActivationsLog),
              (std::vector<Json>{Json{{"pid", own}}}));

    ASSERT_TRUE(prepareChromeRestart(context, config, kToken));
    // The panel is told which profile is affected, so the request names the scope and lists the
    // one id.
    EXPECT_EQ(mac.fakePanel().requests.front().body, (Json{{"scope", "profile"}, {"profileIds", {kProfile}}}));
    EXPECT_TRUE(gone(own));
    EXPECT_TRUE(testing::processAlive(standard));
    // Ties the pending restart to this profile; reopenChrome refuses a record that carries another
    // profile's id.
    EXPECT_EQ(core::stringMember(record(), "chromeRestartProfile"), kProfile);

    reopenChrome(context, config, kToken);
    started = starts(3);
    ASSERT_EQ(started.size(), 3u);
    EXPECT_EQ(started.back()["arguments"],
              Json::array({"--user-data-dir=" + separated, "--profile-directory=Profile 1", "--restore-last-session"}));
    EXPECT_EQ(mac.fakePanel().paths().back(), "/restart/r-1/finished");
    // Both restart members are gone again, while the mapping and the isolation version are kept.
    EXPECT_EQ(record(), start);
}

}  // namespace
}  // namespace vorrel::chrome
