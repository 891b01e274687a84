// The agent executable seen from outside, with HOME pointing at an empty temporary folder.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "core/messages.hpp"
#include "testing/temp_dir.hpp"

namespace {

using vorrel::testing::TempDir;

// Holds -1 as status until a normal exit is seen, so an expected 0 or 1 cannot match a run that a
// signal ended.
struct Outcome {
    int status = -1;
    std::string output;
};

// Runs the agent with HOME and TMPDIR set; standard input from /dev/null.
Outcome runAgent(const std::filesystem::path& home, const std::vector<std::string>& arguments) {
    // The two assignments stand before the program, so the shell gives them to the agent alone and
    // the test's own environment stays as it is. Single quotes keep a path with spaces in one
    // piece; a path or argument must therefore contain no single quote.
    std::string command = "HOME='" + home.string() + "' TMPDIR='" + home.string() + "' '" VORREL_AGENT "'";
    for (const auto& argument : arguments) command += " '" + argument + "'";
    // Standard error joins standard output, so an expected "" means silence on both.
    command += " </dev/null 2>&1";
    Outcome outcome;
    FILE* pipe = ::popen(command.c_str(), "r");
    // The loop reads until end of file, so the agent cannot block on a full pipe; only then does
    // pclose wait for the exit status.
    std::array<char, 4096> buffer{};
    while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) outcome.output.append(buffer.data(), n);
    const int status = ::pclose(pipe);
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return outcome;
}

// Takes the home as a parameter because HOME is changed only for the agent, not for this process.
std::filesystem::path supportOf(const std::filesystem::path& home) {
    return home / "Library/Application Support/Vorrel Certificate Assistant";
}

// The lines the agent prints, as it prints them.
const std::string kDefaultLine = std::string(vorrel::core::messages::kDefault) + "\n";
const std::string kProfileLine = std::string(vorrel::core::messages::kProfileError) + "\n";

// In an empty home "sync" fails without a word while "check" prints the profile line. The other
// rows end in the default line: names are case-sensitive ("Sync"), and "open-profile" is refused
// with no argument as well as with two.
TEST(AgentBinary, UnpairedMacStatusesAndLines) {
    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::string output;
    };
    const std::vector<Case> cases = {
        {{"sync"}, 1, ""},
        {{"check"}, 1, kProfileLine},
        {{"Sync"}, 1, kDefaultLine},
        {{"bogus"}, 1, kDefaultLine},
        {{"open-profile"}, 1, kDefaultLine},
        {{"open-profile", "a", "b"}, 1, kDefaultLine},
        {{"process-root-test", "1"}, 1, kDefaultLine},
    };
    for (const auto& c : cases) {
        // A new home for each row, so files left by one command cannot change the result of the
        // next.
        TempDir home;
        const Outcome outcome = runAgent(home.path(), c.arguments);
        EXPECT_EQ(outcome.status, c.status) << c.arguments.front();
        EXPECT_EQ(outcome.output, c.output) << c.arguments.front();
    }
}

// The whole output is compared, so a changed word or a different order of the five lines fails.
// Both commands run in the same home, which lets the checks at the end cover what either of them
// left.
TEST(AgentBinary, SelfTestPrintsFivePassLinesAndLeavesNothingBehind) {
    TempDir home;
    const Outcome selfTest = runAgent(home.path(), {"self-test"});
    EXPECT_EQ(selfTest.status, 0);
    EXPECT_EQ(selfTest.output,
              "PASS: preauthorization preserves existing partitions; adds no duplicate permission; excludes unowned "
              "keys; blocked background attempts require an interactive retry.\n"
              "PASS: nine numbered profiles mapped without prompts; order independent; ambiguous and unrelated names "
              "left for manual selection; exact names reserved first.\n"
              "PASS: both exact Clave hosts use the assigned identity; already-installed profiles migrate once; "
              "partial migration and certificate renewal remain pending correctly.\n"
              "PASS: isolated profile rules; unrelated preferences preserved; certificate retirement limited to "
              "updated profiles and owned certificates. No keychain or portal test performed.\n"
              "PASS: isolated profile stores preserve settings and names, leave unrelated profiles intact, recover "
              "repeated migration and block writes while Chrome is running; process matching uses the exact data "
              "directory.\n");
    // Two arguments here, one in the table of the test above: the answer is the same default line.
    const Outcome rootTest = runAgent(home.path(), {"process-root-test", "123abc", "/tmp/x"});
    EXPECT_EQ(rootTest.status, 1);
    EXPECT_EQ(rootTest.output, kDefaultLine);
    EXPECT_FALSE(std::filesystem::exists(supportOf(home.path())));
    // TMPDIR is the home here: the isolation check must have removed its folder.
    for (const auto& entry : std::filesystem::directory_iterator(home.path()))
        EXPECT_EQ(entry.path().filename().string().rfind("vorrel-isolation-test-", 0), std::string::npos);
}

// Another agent process holds the run lock: "sync" ends at once, "check" waits for it.
TEST(AgentBinary, RunLockEndsSyncAndMakesCheckWait) {
    TempDir home;
    // O_CREAT makes the lock file but not its folders, so these must exist before the child opens
    // it.
    std::filesystem::create_directories(supportOf(home.path()));
    const std::string lockPath = (supportOf(home.path()) / "assistant.lock").string();
    // The child writes one byte here once it has the lock; without that signal "sync" could start
    // first and find the lock free.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        // Opened after the fork, so the child alone holds this descriptor and its death releases
        // the lock.
        int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT, 0600);
        ::flock(fd, LOCK_EX);
        if (::write(ready[1], "x", 1) != 1) ::_exit(1);
        ::pause();
        ::_exit(0);
    }
    char byte;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);

    const auto start = std::chrono::steady_clock::now();
    const Outcome periodic = runAgent(home.path(), {"sync"});
    // Status 0 shows that the lock decided: an unpaired "sync" that gets past it ends with 1, as
    // in the first test.
    EXPECT_EQ(periodic.status, 0);
    EXPECT_EQ(periodic.output, "");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

    Outcome interactive;
    // Atomic because the thread sets it while the main thread reads it.
    std::atomic<bool> finished = false;
    std::thread check([&] {
        interactive = runAgent(home.path(), {"check"});
        finished = true;
    });
    EXPECT_TRUE(vorrel::testing::flockWaiterAppears(lockPath, [&] { return finished.load(); }));
    EXPECT_FALSE(finished);
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    // Killing the holder frees the lock and lets "check" go on. The join must come before the next
    // two lines, which read what the thread wrote.
    check.join();
    EXPECT_EQ(interactive.status, 1);  // it ran: an unpaired Mac has no record to read
    EXPECT_EQ(interactive.output, kProfileLine);
}

}  // namespace
