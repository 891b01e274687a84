// The self-check commands: on the real functions they pass and leave nothing behind; with one
// function broken, its group fails with the default line and status 1.

#include "diagnostics/self_test.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "core/entry.hpp"
#include "core/errors.hpp"
#include "core/messages.hpp"
#include "diagnostics/checked_functions.hpp"
#include "platform/linux/linux_process_table.hpp"
#include "platform/posix/posix_system.hpp"
#include "testing/child_processes.hpp"
#include "testing/test_context.hpp"

// POSIX leaves it to the program to declare environ; the spawned shell is given this process's
// environment through it.
extern char** environ;

namespace vorrel::diagnostics {
namespace {

using core::Json;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Spelled out here instead of being shared with the code under test, so that a changed line is
// noticed. The position matters: a test takes the first so many lines as the groups that passed.
const std::vector<std::string> kPassLines = {
    "PASS: preauthorization preserves existing partitions; adds no duplicate permission; excludes unowned keys; "
    "blocked background attempts require an interactive retry.",
    "PASS: nine numbered profiles mapped without prompts; order independent; ambiguous and unrelated names left for "
    "manual selection; exact names reserved first.",
    "PASS: both exact Clave hosts use the assigned identity; already-installed profiles migrate once; partial "
    "migration and certificate renewal remain pending correctly.",
    "PASS: isolated profile rules; unrelated preferences preserved; certificate retirement limited to updated "
    "profiles and owned certificates. No keychain or portal test performed.",
    "PASS: isolated profile stores preserve settings and names, leave unrelated profiles intact, recover repeated "
    "migration and block writes while Chrome is running; process matching uses the exact data directory.",
};
// Stands for a failed expectation and also for a wrong number of arguments. A failed file
// operation in the fifth group ends with kProfileLine instead.
const std::string kDefaultLine = std::string(core::messages::kDefault);
const std::string kProfileLine =
    std::string(core::messages::kProfileError);

// Runs "self-test" through the command entry, as the agent does, over the given functions.
int runSelfTest(core::Context& context, const CheckedFunctions& functions) {
    core::Commands commands;
    // One command runs both checks in turn, so an exception from the first four groups keeps the
    // fifth from starting. The functions are captured by reference, which is enough because the
    // command runs before this call returns.
    commands.selfTest = [&functions](core::Context& c) {
        selfTest(c, functions);
        isolationSelfTest(c, functions);
    };
    return core::run(context, {"vorrel-certificates", "self-test"}, commands);
}

// A directory is listed in no particular order, so a test that compares the names would have to
// sort them; those here ask only whether there are none.
std::vector<std::string> entriesOf(const platform::Path& directory) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) names.push_back(entry.path().filename());
    return names;
}

class SelfTest : public ::testing::Test {
protected:
    // Set before the first test body runs, and of the type that expectNothingTouched casts back
    // to.
    SelfTest() { mac.keychain = std::make_unique<testing::EmptyKeychain>(); }

    // Nothing outside the temporary directory was touched: no support folder, no keychain, no
    // panel, no Chrome.
    void expectNothingTouched() {
        EXPECT_FALSE(std::filesystem::exists(mac.home / "Library"));
        EXPECT_THAT(entriesOf(mac.temporary), IsEmpty());
        EXPECT_THAT(mac.fakePanel().requests, IsEmpty());
        EXPECT_THAT(mac.recordedChildren().runs, IsEmpty());
        EXPECT_THAT(mac.fakeApplications().terminated, IsEmpty());
        EXPECT_THAT(mac.fakeApplications().activated, IsEmpty());
        // The cast is to a reference, so a keychain of another type throws std::bad_cast and fails
        // the test instead of being skipped.
        EXPECT_TRUE(dynamic_cast<testing::EmptyKeychain&>(*mac.keychain).interactionAllowed);
    }

    testing::TestMac mac;
};

TEST_F(SelfTest, RealFunctionsPassAllFiveGroupsAndLeaveNothingBehind) {
    // A running Chrome must not matter: the check never looks at the real browser.
    mac.fakeApplications().running.push_back({77, "com.google.Chrome"});
    EXPECT_EQ(runSelfTest(mac.context(), CheckedFunctions{}), 0);
    EXPECT_THAT(mac.terminal.output, ElementsAreArray(kPassLines));
    // The fifth group opens an operation scope for one of its profiles; both values must be unset
    // again once the check is over.
    EXPECT_FALSE(mac.context().operationProfile());
    EXPECT_FALSE(mac.context().operationRoot());
    expectNothingTouched();
}

// One named fault. The function given in apply receives a complete set of real functions and
// replaces one of them, so a failed run can be put down to that replacement.
struct Breakage {
    const char* name;
    std::function<void(CheckedFunctions&)> apply;
    std::size_t linesBefore;  // groups passed before the broken one
};

// Several replacements call the real function by its own name and spoil just one aspect of its
// result; the groups before the one concerned therefore still pass. The entries follow the order
// of the groups.
std::vector<Breakage> breakages() {
    using Strings = std::set<std::string>;
    return {
        {"partition list rebuilt from scratch",
         [](CheckedFunctions& f) {
             // A description made from the new partition alone has lost the two entries that were
             // there before, which the comparison in the first group notices.
             f.addingPartition = [](const std::string&, const std::string& p) { return keychain::partitionDescription({p}); };
         },
         0},
        {"malformed description accepted",
         [](CheckedFunctions& f) {
             f.addingPartition = [](const std::string& d, const std::string& p) {
                 // Valid descriptions still go to the real function, so what fails is the expected
                 // refusal of 00 and not the comparison before it.
                 return d == "00" ? d : keychain::addingPartition(d, p);
             };
         },
         0},
        {"blocked keys never retried",
         [](CheckedFunctions& f) {
             f.authorizationTargets = [](const std::vector<panel::Assignment>& c, const core::Record& config, bool) {
                 // The background answer stays right, but the interactive request also gets
                 // "owned" alone, without "blocked".
                 return keychain::authorizationTargets(c, config, false);
             };
         },
         0},
        {"ambiguous number tied",
         [](CheckedFunctions& f) {
             f.automaticProfileMapping = [](const auto& remote, const auto& local) {
                 auto mapping = chrome::automaticProfileMapping(remote, local);
                 // The case with nine profiles has a mapping and is left as it is. The next one
                 // expects none, because "1" and "01" are both candidates, and gets "r" tied to
                 // "a".
                 if (mapping.empty() && !remote.empty() && !local.empty()) mapping[remote[0].id] = local[0].folder;
                 return mapping;
             };
         },
         1},
        {"second gateway left without a rule",
         [](CheckedFunctions& f) {
             f.preferences = [](const core::Context& c, Json o, const std::string& s, const std::string& i) {
                 Json result = chrome::preferences(c, std::move(o), s, i);
                 // The context still has two origins, so the count passes and the loop fails at
                 // the second one, where no filters are found.
                 result["profile"]["content_settings"]["exceptions"]["auto_select_certificate"].erase(c.originRules[1]);
                 return result;
             };
         },
         2},
        {"keychain never consulted",
         [](CheckedFunctions& f) {
             f.pendingAssignments = [](const std::vector<panel::Assignment>& a, const core::Record& c,
                                      const std::optional<Strings>&) {
                 // With the fingerprints withheld, p2 looks finished: where one pending assignment
                 // is expected, none comes back.
                 return sync::pendingAssignments(a, c, std::nullopt);
             };
         },
         2},
        {"unrelated preferences dropped",
         [](CheckedFunctions& f) {
             f.preferences = [](const core::Context& c, Json o, const std::string& s, const std::string& i) {
                 Json result = chrome::preferences(c, std::move(o), s, i);
                 // The rules themselves are untouched, so the third group passes and the fourth
                 // finds the key missing.
                 result.erase("unrelated");
                 return result;
             };
         },
         3},
        {"certificate still used by another profile retired",
         [](CheckedFunctions& f) {
             f.retirementCandidates = [](const Strings& owned, const std::map<std::string, std::string>& old,
                                         const Strings& changing, const Strings&) {
                 Strings retire;
                 // Only the changing profiles are looked at, never the others. The first case
                 // still comes out right with old-A, but in the second "shared" is retired
                 // although p2 refers to it.
                 for (const auto& profile : changing)
                     if (auto fingerprint = old.find(profile); fingerprint != old.end() && owned.contains(fingerprint->second))
                         retire.insert(fingerprint->second);
                 return retire;
             };
         },
         3},
        {"migration deaf to a running Chrome",
         [](CheckedFunctions& f) {
             f.isolateStores = [](platform::Files& files, const auto& mapping, const core::Path& source,
                                  const core::Path& destination, const core::Path& journal, const auto&) {
                 // The caller's callback is dropped for one that agrees every time, so the first
                 // call, which has to be refused, goes ahead.
                 isolation::isolateStores(files, mapping, source, destination, journal, [] { return true; });
             };
         },
         4},
        {"data directory of the two-word switch missed",
         [](CheckedFunctions& f) {
             f.dataDirectory = [](const core::Context& c, const std::vector<std::string>& arguments) {
                 std::vector<std::string> joined;
                 // Without the bare switch, "/tmp/profile two" is a plain argument that nothing
                 // marks as the data directory. The joined form is not affected, so the
                 // expectation before this one holds.
                 for (const auto& argument : arguments)
                     if (argument != "--user-data-dir") joined.push_back(argument);
                 return chrome::dataDirectory(c, joined);
             };
         },
         4},
        {"restart of another profile reopened",
         [](CheckedFunctions& f) { f.reopenChrome = [](const core::Context&, core::Record&, const std::string&) {}; }, 4},
    };
}

TEST_F(SelfTest, EachGroupFailsWithTheDefaultLineWhenItsFunctionIsBroken) {
    for (const auto& breakage : breakages()) {
        SCOPED_TRACE(breakage.name);
        // A new context and new functions in each round, so that neither output nor a replaced
        // member carries over. This object hides the fixture's member of the same name.
        testing::TestMac mac;
        CheckedFunctions functions;
        breakage.apply(functions);

        EXPECT_EQ(runSelfTest(mac.context(), functions), 1);

        // With linesBefore at 2, the output must be the first two PASS lines and then the default
        // line, with nothing after it.
        std::vector<std::string> expected(kPassLines.begin(), kPassLines.begin() + breakage.linesBefore);
        expected.push_back(kDefaultLine);
        EXPECT_THAT(mac.terminal.output, ElementsAreArray(expected));
        // Matters most for the last three entries, whose folder exists at the moment the
        // expectation fails.
        EXPECT_THAT(entriesOf(mac.temporary), IsEmpty());
        EXPECT_FALSE(mac.context().operationProfile());
        EXPECT_FALSE(mac.context().operationRoot());
    }
}

TEST_F(SelfTest, UnwritableTemporaryDirectoryIsReportedAsAFileFailureAfterFourLines) {
    // The first four groups still write their lines, so the failure shows only in the fifth. It is
    // not turned into a failed expectation and keeps a line of its own.
    mac.files.failAt(1, platform::fake::FaultyFiles::Mode::fromThenOn);
    EXPECT_EQ(runSelfTest(mac.context(), CheckedFunctions{}), 1);
    std::vector<std::string> expected(kPassLines.begin(), kPassLines.begin() + 4);
    expected.push_back(kProfileLine);
    EXPECT_THAT(mac.terminal.output, ElementsAreArray(expected));
}

// Whichever file operation fails, the failure passes on unchanged and the folder is gone; only a
// failing removal itself is ignored, and then the check still passes.
TEST_F(SelfTest, IsolationCheckRemovesItsFolderAfterEveryFileFailure) {
    // A run without failures counts the file changes and so sets the range of the loop below. The
    // last of them is the removal of the folder.
    isolationSelfTest(mac.context());
    const int operations = mac.files.mutations();
    // Keeps the loop from proving next to nothing should the count ever come out very small.
    ASSERT_GT(operations, 10);
    EXPECT_THAT(entriesOf(mac.temporary), IsEmpty());

    for (int k = 1; k <= operations; ++k) {
        SCOPED_TRACE(k);
        mac.files.reset();
        mac.terminal.output.clear();
        // A single failure leaves the later removal of the folder working, which is what the
        // rounds before the last rely on.
        mac.files.failAt(k, platform::fake::FaultyFiles::Mode::once);
        // Were the count 12, rounds 1 to 11 would fail inside the check and throw, while round 12
        // would fail in the removal, which is ignored, so the PASS line is still written.
        if (k < operations) {
            EXPECT_THROW(isolationSelfTest(mac.context()), platform::FileError);
            EXPECT_THAT(entriesOf(mac.temporary), IsEmpty());
            EXPECT_THAT(mac.terminal.output, IsEmpty());
        } else {
            isolationSelfTest(mac.context());
            EXPECT_THAT(mac.terminal.output, ElementsAre(kPassLines[4]));
            // In this round the folder stays behind, since its removal was the operation that
            // failed. The test clears it away itself and puts an empty temporary directory back.
            std::filesystem::remove_all(mac.temporary);
            std::filesystem::create_directories(mac.temporary);
        }
    }

    mac.files.reset();
    mac.files.failAt(3, platform::fake::FaultyFiles::Mode::crash);
    // The crash has to reach the caller as what it is, neither swallowed nor replaced by another
    // error on its way through the clean-up.
    EXPECT_THROW(isolationSelfTest(mac.context()), platform::fake::SimulatedCrash);
}

// Counts the look-ups, so that a malformed process id is shown to be refused before any.
class CountingProcessTable : public platform::ProcessTable {
public:
    std::optional<std::string> argumentArea(std::int32_t pid) override {
        // Counted before the real look-up, so that one which finds no process counts as well.
        ++lookups;
        return real.argumentArea(pid);
    }
    platform::linuxos::ProcFsProcessTable real;
    int lookups = 0;
};

// Works on a live child process, because the table reads the arguments of real processes. SetUp
// starts the child and waits for its command line to appear, and TearDown kills and reaps it.
class ProcessRootTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto table = std::make_unique<CountingProcessTable>();
        // The plain pointer is taken before the table is moved into mac, which owns it from then
        // on; it stays valid as long as mac keeps that table.
        processes = table.get();
        mac.processes = std::move(table);
        // A real process whose command line names a data directory with a space in it.
        std::vector<std::string> arguments = {"/bin/sh", "-c", "sleep 60; :", "chrome", "--user-data-dir=/tmp/profile one"};
        // For sh -c, the words after the script are only its parameters: they do nothing, yet
        // remain in the command line that is read later. The ":" behind the sleep keeps the shell
        // from replacing itself with the sleep, which would lose them.
        std::vector<char*> argv;
        for (auto& argument : arguments) argv.push_back(argument.data());
        // posix_spawn finds the end of the list by this null pointer. The other entries point into
        // the strings above, which must therefore not change until the call is done.
        argv.push_back(nullptr);
        // A process group of its own, so that the shell's "sleep" goes with it.
        posix_spawnattr_t attributes;
        ::posix_spawnattr_init(&attributes);
        ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        ::posix_spawnattr_setpgroup(&attributes, 0);
        const int spawned = ::posix_spawn(&child, "/bin/sh", nullptr, &attributes, argv.data(), environ);
        ::posix_spawnattr_destroy(&attributes);
        // posix_spawn returns the error number itself, and zero on success.
        ASSERT_EQ(spawned, 0);
        // posix_spawn returns while the kernel may still be laying out the new argument area.
        for (int attempt = 0; attempt < 5000 && !testing::processHasCommandLine(child);
             ++attempt)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    void TearDown() override {
        // With child still 0, the kill below would address process group 0, which is the test's
        // own.
        if (child <= 0) return;
        ::kill(-child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    }
    // The arguments are appended as they come, so a list that is too short or too long reaches the
    // command entry and is judged there.
    int run(const std::vector<std::string>& arguments) {
        core::Commands commands;
        commands.processRootTest = [](core::Context& c, const std::string& pid, const std::string& directory) {
            processRootTest(c, pid, directory);
        };
        std::vector<std::string> line = {"vorrel-certificates", "process-root-test"};
        line.insert(line.end(), arguments.begin(), arguments.end());
        return core::run(mac.context(), line, commands);
    }

    testing::TestMac mac;
    CountingProcessTable* processes = nullptr;
    pid_t child = 0;
};

TEST_F(ProcessRootTest, RealProcessWithTheExactDirectoryPasses) {
    // The second spelling has a plus sign, which the parser strips, so both mean the same process.
    for (const std::string& pid : {std::to_string(child), "+" + std::to_string(child)}) {
        mac.terminal.output.clear();
        EXPECT_EQ(run({pid, "/tmp/profile one"}), 0) << pid;
        EXPECT_THAT(mac.terminal.output, ElementsAre("PASS: exact Chrome process root identified"));
    }
    EXPECT_FALSE(std::filesystem::exists(mac.home / "Library"));
}

TEST_F(ProcessRootTest, MismatchMissingProcessAndWrongArgumentCountFail) {
    const std::string pid = std::to_string(child);
    // The first four differ from the real directory only as text: a slash more, a part missing, a
    // "/./" and another letter case. 2147483647 is a valid number, but no process has it. The last
    // two have one argument too few and one too many.
    const std::vector<std::vector<std::string>> cases = {
        {pid, "/tmp/profile one/"},
        {pid, "/tmp/profile"},
        {pid, "/tmp/./profile one"},
        {pid, "/TMP/profile one"},
        {"2147483647", "/tmp/profile one"},
        {pid},
        {pid, "/tmp/profile one", "extra"},
    };
    for (const auto& arguments : cases) {
        mac.terminal.output.clear();
        EXPECT_EQ(run(arguments), 1) << ::testing::PrintToString(arguments);
        EXPECT_THAT(mac.terminal.output, ElementsAre(kDefaultLine));
    }
}

TEST_F(ProcessRootTest, MalformedProcessIdsFailWithoutLookingAtAnyProcess) {
    const std::string pid = std::to_string(child);
    // 2147483648 and -2147483649 lie just outside the signed 32-bit range, and the number with
    // twenty digits does not fit into 64 bits either. The others have a stray character, a second
    // sign, or no digits at all.
    for (const std::string& text : {pid + "abc", std::string("123abc"), std::string(""), std::string("+"),
                                    std::string("-"), " " + pid, pid + " ", "0x" + pid, std::string("2147483648"),
                                    std::string("-2147483649"), std::string("99999999999999999999"), "++" + pid,
                                    pid + ".0"}) {
        mac.terminal.output.clear();
        EXPECT_EQ(run({text, "/tmp/profile one"}), 1) << text;
        EXPECT_THAT(mac.terminal.output, ElementsAre(kDefaultLine)) << text;
    }
    // The output alone would not prove this, since a process that is not found ends with the same
    // line.
    EXPECT_EQ(processes->lookups, 0);

    // The extreme values are valid numbers: they are looked up (and no such process exists).
    for (const std::string& text : {std::string("-2147483648"), std::string("2147483647")}) {
        // Called directly and not through the command entry, so that the code of the error can be
        // read.
        try {
            processRootTest(mac.context(), text, "/tmp/profile one");
            ADD_FAILURE() << text;
        } catch (const core::AgentError& error) {
            EXPECT_EQ(error.wireCode(), "self_test");
        }
    }
    // One look-up for each of the two values, which shows that the parser let both through and the
    // failure came later.
    EXPECT_EQ(processes->lookups, 2);
}

}  // namespace
}  // namespace vorrel::diagnostics
