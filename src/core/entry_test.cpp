#include "core/entry.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/errors.hpp"
#include "core/messages.hpp"
#include "testing/test_context.hpp"

namespace vorrel::core {
namespace {

using testing::TestMac;

// Commands that record what ran and fail on request.
struct RecordingCommands {
    std::vector<std::string> ran;
    std::function<void()> action = [] {};

    Commands commands() {
        Commands c;
        c.setup = [this](Context&) { record("setup"); };
        c.sync = [this](Context&, bool interactive) { record(interactive ? "check" : "sync"); };
        c.selfTest = [this](Context&) { record("self-test"); };
        c.processRootTest = [this](Context&, const std::string& pid, const std::string& dir) {
            record("process-root-test " + pid + " " + dir);
        };
        c.openProfile = [this](Context&, const std::string& id) { record("open-profile " + id); };
        c.openProfiles = [this](Context&) { record("open-profiles"); };
        return c;
    }
    void record(const std::string& what) {
        ran.push_back(what);
        action();
    }
};

std::vector<std::string> line(std::initializer_list<std::string> arguments) {
    std::vector<std::string> all = {"/bin/vorrel-certificates"};
    all.insert(all.end(), arguments);
    return all;
}

TEST(Entry, DispatchesEachCommandAndRefusesEverythingElse) {
    struct Case {
        std::vector<std::string> arguments;
        std::string ran;  // empty: nothing runs
        int status;
        std::vector<std::string> output;
    };
    const std::string defaultLine = std::string(core::messages::kDefault);
    const std::vector<Case> cases = {
        {line({}), "setup", 0, {}},
        {line({"setup", "extra"}), "setup", 0, {}},
        {line({"sync"}), "sync", 0, {}},
        {line({"check"}), "check", 0, {}},
        {line({"self-test", "ignored"}), "self-test", 0, {}},
        {line({"process-root-test", "12", "/tmp/a"}), "process-root-test 12 /tmp/a", 0, {}},
        {line({"process-root-test", "12"}), "", 1, {defaultLine}},
        {line({"process-root-test", "12", "/a", "/b"}), "", 1, {defaultLine}},
        {line({"open-profile", "id-1"}), "open-profile id-1", 0, {}},
        {line({"open-profile"}), "", 1, {defaultLine}},
        {line({"open-profile", "a", "b"}), "", 1, {defaultLine}},
        {line({"open-profiles"}), "open-profiles", 0, {}},
        {line({"Sync"}), "", 1, {defaultLine}},
        {line({"bogus"}), "", 1, {defaultLine}},
    };
    for (const auto& c : cases) {
        testing::TestMac mac;
        RecordingCommands recorder;
        EXPECT_EQ(run(mac.context(), c.arguments, recorder.commands()), c.status) << c.arguments.size();
        EXPECT_EQ(recorder.ran, c.ran.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.ran});
        EXPECT_EQ(mac.terminal.output, c.output);
    }
}

TEST(Entry, FailuresAreOneSpanishLineExceptForThePeriodicSync) {
    struct Case {
        std::string command;
        std::function<void()> fail;
        std::vector<std::string> output;
    };
    const std::vector<Case> cases = {
        {"sync", [] { throw failure(ErrorCode::pairingError); }, {}},
        {"sync", [] { throw std::runtime_error("disk"); }, {}},
        {"check", [] { throw failure(ErrorCode::pairingError); },
         {std::string(core::messages::kPairingError)}},
        {"check", [] { throw platform::FileError("read config.json"); },
         {std::string(core::messages::kProfileError)}},
        {"setup", [] { throw failure(ErrorCode::reopenError); }, {std::string(core::messages::kDefault)}},
    };
    for (const auto& c : cases) {
        testing::TestMac mac;
        RecordingCommands recorder;
        recorder.action = c.fail;
        EXPECT_EQ(run(mac.context(), line({c.command}), recorder.commands()), 1) << c.command;
        EXPECT_EQ(mac.terminal.output, c.output) << c.command;
    }
}

TEST(Entry, SelfChecksNeverCreateTheSupportFolder) {
    for (const auto& arguments : {line({"self-test"}), line({"process-root-test", "1", "/x"})}) {
        testing::TestMac mac;
        RecordingCommands recorder;
        run(mac.context(), arguments, recorder.commands());
        EXPECT_FALSE(std::filesystem::exists(mac.context().support));
    }
    testing::TestMac mac;
    RecordingCommands recorder;
    run(mac.context(), line({"sync"}), recorder.commands());
    EXPECT_EQ(testing::modeOf(mac.context().support), 0700u);
    EXPECT_EQ(testing::modeOf(mac.context().lockURL()), 0600u);
}

// A lock that cannot be opened for an ordinary reason (here: a folder in its place) is silent for
// the periodic run and a failure for a person; a lock or a folder of the agent's under the home
// planted as a link is refused for every command, the periodic one included, before anything is
// created or written through it.
TEST(Entry, LocksThatCannotBeOpenedAndLinksInTheAgentsPlace) {
    namespace fs = std::filesystem;
    struct Case {
        const char* what;
        std::function<void(TestMac&, const Path& elsewhere)> plant;
        int syncStatus;
        std::string_view line;
    };
    const auto linkAt = [](const char* below) {
        return [below](TestMac& mac, const Path& elsewhere) {
            const Path place = mac.home / below;
            fs::create_directories(place.parent_path());
            fs::create_directory_symlink(elsewhere, place);
        };
    };
    const std::vector<Case> cases = {
        {"lock is a folder", [](TestMac& mac, const Path&) { fs::create_directories(mac.context().lockURL()); }, 0,
         messages::kProfileError},
        {"lock is a link", [](TestMac& mac, const Path& elsewhere) {
             fs::create_directories(mac.context().support);
             fs::create_symlink(elsewhere / "assistant.lock", mac.context().lockURL());
         }, 1, messages::kLinkedFolder},
        {"support folder is a link", linkAt(kSupportFolder), 1, messages::kLinkedFolder},
        {"Application Support is a link", linkAt("Library/Application Support"), 1, messages::kLinkedFolder},
        {"Library is a link", linkAt("Library"), 1, messages::kLinkedFolder},
    };
    for (const auto& c : cases) {
        for (const std::string command : {"sync", "check", "setup", "open-profiles"}) {
            SCOPED_TRACE(std::string(c.what) + ", " + command);
            TestMac mac;
            const Path elsewhere = mac.root.path() / "elsewhere";
            fs::create_directories(elsewhere);
            c.plant(mac, elsewhere);
            RecordingCommands recorder;
            const int status = run(mac.context(), line({command}), recorder.commands());
            EXPECT_TRUE(recorder.ran.empty());
            EXPECT_TRUE(fs::is_empty(elsewhere));
            if (command == "sync") {
                EXPECT_EQ(status, c.syncStatus);
                EXPECT_TRUE(mac.terminal.output.empty());
            } else {
                EXPECT_EQ(status, 1);
                EXPECT_EQ(mac.terminal.output, std::vector<std::string>{std::string(c.line)});
            }
        }
    }
}

TEST(Entry, AHeldLockEndsSyncAtOnceWhileCheckWaitsForIt) {
    testing::TestMac mac;
    auto& context = mac.context();
    std::filesystem::create_directories(context.support);
    std::unique_ptr<platform::HeldLock> other;
    platform::posix::PosixFiles files;
    ASSERT_EQ(files.lock(context.lockURL(), true, other), platform::LockOutcome::locked);

    RecordingCommands recorder;
    EXPECT_EQ(run(context, line({"sync"}), recorder.commands()), 0);
    EXPECT_TRUE(recorder.ran.empty());
    EXPECT_TRUE(mac.terminal.output.empty());

    std::atomic<bool> done = false;
    testing::TestMac second;
    std::filesystem::create_directories(second.context().support);
    second.context().support = context.support;
    RecordingCommands waiting;
    std::thread check([&] {
        run(second.context(), line({"check"}), waiting.commands());
        done = true;
    });
    EXPECT_TRUE(testing::flockWaiterAppears(context.lockURL(), [&] { return done.load(); }));
    EXPECT_FALSE(done);
    other.reset();
    check.join();
    EXPECT_EQ(waiting.ran, std::vector<std::string>{"check"});
}

}  // namespace
}  // namespace vorrel::core
