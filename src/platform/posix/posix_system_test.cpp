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

// Standard input that is not a terminal (a pipe, a file): the line comes in pieces, a long one
// through the reader's small buffer, and the prompt's line still ends before the next message.
TEST(StandardTerminalTest, ASecretReadWithoutATerminalEndsThePromptsLine) {
    if (::isatty(STDIN_FILENO)) GTEST_SKIP() << "standard input is a terminal";
    const std::string longLine(150, 'k');
    const struct {
        std::string input;
        bool read;
        std::string secret;
    } cases[] = {
        {"secreto\nnext line\n", true, "secreto"},
        {longLine + "\n", true, longLine},
        {"sin salto de línea", true, "sin salto de línea"},
        {"\n", true, ""},
        {"", false, ""},
    };
    for (const auto& c : cases) {
        std::istringstream input(c.input);
        std::ostringstream output;
        std::streambuf* oldInput = std::cin.rdbuf(input.rdbuf());
        std::streambuf* oldOutput = std::cout.rdbuf(output.rdbuf());
        StandardTerminal terminal;
        std::string secret;
        std::size_t pieces = 0;
        const bool read = terminal.readSecret("Contraseña:", [&](std::string_view piece) {
            secret.append(piece);
            ++pieces;
        });
        terminal.writeLine("Siguiente línea");
        std::cin.clear();
        std::cin.rdbuf(oldInput);
        std::cout.rdbuf(oldOutput);
        EXPECT_EQ(read, c.read) << c.input;
        EXPECT_EQ(secret, c.secret) << c.input;
        EXPECT_EQ(pieces, (c.secret.size() + 63) / 64) << c.input;
        EXPECT_EQ(output.str(), "Contraseña:\nSiguiente línea\n") << c.input;
    }
}

TEST(SpawnedProcessTest, ReturnsTheExitStatusAndFailsToStartAMissingProgram) {
    SpawnedProcess children;
    EXPECT_EQ(children.run("/bin/sh", {"-c", "exit 0"}), 0);
    EXPECT_EQ(children.run("/bin/sh", {"-c", "exit 7"}), 7);
    EXPECT_THROW(children.run("/nonexistent/program", {}), LaunchError);
}

}  // namespace
}  // namespace vorrel::platform::posix
