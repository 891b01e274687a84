#include "platform/posix/posix_system.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <iostream>
#include <sstream>

namespace vorrel::platform::posix {
namespace {

// Standard input that is not a terminal (a pipe, a file): the prompt's line still ends before
// the next message.
TEST(StandardTerminalTest, ASecretReadWithoutATerminalEndsThePromptsLine) {
    if (::isatty(STDIN_FILENO)) GTEST_SKIP() << "standard input is a terminal";
    std::istringstream input("secreto\n");
    std::ostringstream output;
    std::streambuf* oldInput = std::cin.rdbuf(input.rdbuf());
    std::streambuf* oldOutput = std::cout.rdbuf(output.rdbuf());
    StandardTerminal terminal;
    const auto secret = terminal.readSecret("Contraseña:");
    terminal.writeLine("Siguiente línea");
    std::cin.rdbuf(oldInput);
    std::cout.rdbuf(oldOutput);
    EXPECT_EQ(secret, std::optional<std::string>("secreto"));
    EXPECT_EQ(output.str(), "Contraseña:\nSiguiente línea\n");
}

TEST(SpawnedProcessTest, ReturnsTheExitStatusAndFailsToStartAMissingProgram) {
    SpawnedProcess children;
    EXPECT_EQ(children.run("/bin/sh", {"-c", "exit 0"}), 0);
    EXPECT_EQ(children.run("/bin/sh", {"-c", "exit 7"}), 7);
    EXPECT_THROW(children.run("/nonexistent/program", {}), LaunchError);
}

}  // namespace
}  // namespace vorrel::platform::posix
