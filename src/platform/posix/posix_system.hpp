#pragma once
// The real POSIX services: clock, terminal, child processes, the process table.

#include "platform/child_process.hpp"
#include "platform/clock.hpp"
#include "platform/process_table.hpp"
#include "platform/terminal.hpp"

namespace vorrel::platform::posix {

class SteadyClock : public Clock {
public:
    TimePoint now() override;
    void sleep(std::chrono::milliseconds duration) override;
};

// Standard output and standard input; secrets through getpass when a terminal is there, else
// one line of standard input.
class StandardTerminal : public Terminal {
public:
    void writeLine(const std::string& line) override;
    std::optional<std::string> readLine() override;
    std::optional<std::string> readSecret(const std::string& prompt) override;
};

class SpawnedProcess : public ChildProcess {
public:
    int run(const Path& program, const std::vector<std::string>& arguments) override;
};

// Builds the KERN_PROCARGS2 layout from /proc/<pid>/exe and /proc/<pid>/cmdline, so the same
// parser runs on real processes here as on macOS.
class ProcFsProcessTable : public ProcessTable {
public:
    explicit ProcFsProcessTable(Path procRoot = "/proc") : procRoot_(std::move(procRoot)) {}
    std::optional<std::string> argumentArea(std::int32_t pid) override;

private:
    Path procRoot_;
};

// The path of this process's own executable file.
Path ownExecutable();

}  // namespace vorrel::platform::posix
