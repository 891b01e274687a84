#include "platform/posix/posix_system.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <thread>

#include "platform/crypto.hpp"

extern char** environ;

namespace vorrel::platform::posix {

Clock::TimePoint SteadyClock::now() { return std::chrono::steady_clock::now(); }

void SteadyClock::sleep(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

StandardTerminal::StandardTerminal() { std::setvbuf(stdin, nullptr, _IONBF, 0); }

bool SteadyClock::sleepUntilReadable(int descriptor, std::chrono::milliseconds duration) {
    const TimePoint end = now() + duration;
    while (true) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - now());
        pollfd watched{descriptor, POLLIN, 0};
        const int ready = ::poll(&watched, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
        if (ready > 0) return (watched.revents & (POLLIN | POLLHUP)) != 0;
        if (ready == 0) return false;
        if (errno != EINTR) {
            // A descriptor poll cannot watch: the wait is the plain sleep.
            if (now() < end) std::this_thread::sleep_until(end);
            return false;
        }
    }
}

void StandardTerminal::writeLine(const std::string& line) { std::cout << line << '\n' << std::flush; }

std::optional<std::string> StandardTerminal::readLine() {
    std::string line;
    if (!std::getline(std::cin, line)) return std::nullopt;
    return line;
}

bool StandardTerminal::readSecret(const std::string& prompt, const std::function<void(std::string_view)>& take) {
    if (::isatty(STDIN_FILENO)) {
        char* typed = ::getpass(prompt.c_str());
        if (typed == nullptr) return false;
        const std::size_t length = std::strlen(typed);
        take(std::string_view(typed, length));
        // getpass returns its own static buffer: wipe it at once.
        crypto::wipe(typed, length);
        return true;
    }
    // Without a terminal nothing echoes the line typed, as getpass does: the prompt's line is
    // ended here, so that the next message starts on a line of its own. The line is read in
    // pieces through a small buffer, never into a string that would grow and leave copies.
    std::cout << prompt << std::flush;
    char piece[64];
    std::size_t used = 0;
    bool read = false;
    for (int c = std::cin.get(); c != std::char_traits<char>::eof(); c = std::cin.get()) {
        read = true;
        if (c == '\n') break;
        piece[used++] = static_cast<char>(c);
        if (used == sizeof(piece)) {
            take(std::string_view(piece, used));
            used = 0;
        }
    }
    if (used > 0) take(std::string_view(piece, used));
    crypto::wipe(piece, sizeof(piece));
    std::cout << '\n' << std::flush;
    return read;
}

int SpawnedProcess::run(const Path& program, const std::vector<std::string>& arguments) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> all;
    all.push_back(program.string());
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& argument : all) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    int error = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) throw LaunchError("cannot start " + program.string() + ": " + std::strerror(error));
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) throw LaunchError("cannot wait for " + program.string());
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

}  // namespace vorrel::platform::posix
