#pragma once
// The real POSIX services: clock, terminal, child processes.

#include "platform/child_process.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/terminal.hpp"

namespace vorrel::platform::posix {

class SteadyClock : public Clock {
public:
    TimePoint now() override;
    void sleep(std::chrono::milliseconds duration) override;
    // poll(2) on the descriptor; an interrupted poll goes on for what is left.
    bool sleepUntilReadable(int descriptor, std::chrono::milliseconds duration) override;
};

// Standard output and standard input; secrets through getpass when a terminal is there, else
// one line of standard input.
class StandardTerminal : public Terminal {
public:
    // Standard input is read without a buffer of the C library's: a buffered read through a
    // pipe would take the whole secret's line (and more) into a heap block that is never wiped.
    // Made before anything reads standard input.
    StandardTerminal();
    void writeLine(const std::string& line) override;
    std::optional<std::string> readLine() override;
    bool readSecret(const std::string& prompt, const std::function<void(std::string_view)>& take) override;
};

class SpawnedProcess : public ChildProcess {
public:
    int run(const Path& program, const std::vector<std::string>& arguments) override;
};

// The path of this process's own executable file; empty when it cannot be read. Each system
// gives it its own way (platform/linux, platform/macos).
Path ownExecutable();

}  // namespace vorrel::platform::posix
