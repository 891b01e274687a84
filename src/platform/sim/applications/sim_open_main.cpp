// sim-open: the simulated /usr/bin/open of a simulated Mac, installed as ROOT/usr/bin/open.
//
//   open [-n] -a NAME [--args ARG...]
//
// NAME is the application ROOT/Applications/NAME.app; its main executable comes from its
// Info.plist. The application is started detached (its own session, standard streams on the
// null device) with the arguments after "--args", and open exits 0 once the application has
// started: as on macOS, where open returns when the application has been launched and checked
// in, not when its program has merely been executed. Here an application has started when it
// has logged its start (ROOT/var/log/sim-chrome.jsonl, as both simulated Chromes do first
// thing), or when it is gone, or after 10 seconds. Without "-n", an application that already runs is brought forward instead of
// being started again; with "-n" a new instance is always started. An unknown application, a
// program that cannot be executed and bad usage exit 1. Every call is logged to
// ROOT/var/log/open.jsonl as {"arguments":[…],"status":…}.

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/posix/posix_system.hpp"
#include "platform/sim/applications/sim_bundles.hpp"
#include "platform/sim/applications/sim_running_applications.hpp"

namespace {

using namespace vorrel;
using platform::Path;

struct Request {
    bool newInstance = false;
    std::string application;
    std::vector<std::string> arguments;
};

std::optional<Request> parse(const std::vector<std::string>& words) {
    Request request;
    bool named = false;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (words[i] == "-n") {
            request.newInstance = true;
        } else if (words[i] == "-a" && i + 1 < words.size() && !named) {
            request.application = words[++i];
            named = true;
        } else if (words[i] == "--args") {
            request.arguments.assign(words.begin() + static_cast<long>(i) + 1, words.end());
            break;
        } else {
            return std::nullopt;
        }
    }
    if (!named) return std::nullopt;
    return request;
}

// One read of up to `size` bytes (a read interrupted by a signal is repeated), then the pipe end
// is closed. What the read gave: the bytes read, 0 at the end, -1 on an error.
ssize_t readAndClose(int fd, void* buffer, std::size_t size) {
    ssize_t got = 0;
    do {
        got = ::read(fd, buffer, size);
    } while (got < 0 && errno == EINTR);
    ::close(fd);
    return got;
}

// Double fork: the program is not our child, so open may exit at once and the program lives on
// in a session of its own. A close-on-exec pipe tells whether the exec itself succeeded; the
// program's pid comes back through another. None when it could not be started.
std::optional<pid_t> startDetached(const Path& executable, const std::vector<std::string>& arguments) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return std::nullopt;
    int started[2];
    if (::pipe2(started, O_CLOEXEC) != 0) {
        ::close(report[0]);
        ::close(report[1]);
        return std::nullopt;
    }
    const pid_t middle = ::fork();
    if (middle < 0) {
        for (int fd : {report[0], report[1], started[0], started[1]}) ::close(fd);
        return std::nullopt;
    }
    if (middle == 0) {
        ::close(report[0]);
        ::close(started[0]);
        ::setsid();
        const pid_t program = ::fork();
        if (program < 0) ::_exit(1);
        if (program > 0) {
            const bool told = ::write(started[1], &program, sizeof program) == sizeof program;
            ::_exit(told ? 0 : 1);
        }
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, STDIN_FILENO);
            ::dup2(null, STDOUT_FILENO);
            ::dup2(null, STDERR_FILENO);
            if (null > STDERR_FILENO) ::close(null);
        }
        // Nothing of the caller's reaches the application (an application started by launchd
        // inherits no descriptors): above all not a lock the caller holds. The report pipe is
        // close-on-exec already.
        if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
            for (int fd = 3; fd < 4096; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        }
        // A fresh start: default dispositions and no blocked signal, whatever the caller had.
        for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGCHLD}) ::signal(signal, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        std::vector<std::string> all{executable.string()};
        all.insert(all.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (auto& argument : all) argv.push_back(argument.data());
        argv.push_back(nullptr);
        ::execv(executable.c_str(), argv.data());
        const int error = errno;
        [[maybe_unused]] ssize_t ignored = ::write(report[1], &error, sizeof error);
        ::_exit(127);
    }
    ::close(report[1]);
    ::close(started[1]);
    int status = 0;
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    pid_t program = 0;
    const bool told = readAndClose(started[0], &program, sizeof program) == sizeof program;
    int error = 0;
    const bool executed = readAndClose(report[0], &error, sizeof error) == 0;  // nothing written: exec worked
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !executed || !told) return std::nullopt;
    return program;
}

bool loggedItsStart(const Path& root, pid_t pid) {
    try {
        for (const auto& line : platform::sim::readJsonLines(root / platform::sim::kChromeLog))
            if (line.value("event", "") == "start" && line.value("pid", 0) == pid) return true;
    } catch (const std::exception&) {
        // Not there yet, or a line being written.
    }
    return false;
}

// Until the application has logged its start, is gone, or 10 seconds have passed.
void awaitStart(const Path& root, pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!loggedItsStart(root, pid) && ::kill(pid, 0) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

int open(const Path& root, const std::vector<std::string>& words) {
    const auto request = parse(words);
    if (!request) {
        std::fprintf(stderr, "usage: open [-n] -a NAME [--args ARG...]\n");
        return 1;
    }
    const std::string& name = request->application;
    const bool plainName = !name.empty() && name.find('/') == std::string::npos && name != "." && name != "..";
    const auto bundle = plainName ? platform::sim::readBundle(root / platform::sim::kApplicationsFolder / (name + ".app"))
                                  : std::nullopt;
    if (!bundle || ::access(bundle->executable.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "Unable to find application named '%s'\n", name.c_str());
        return 1;
    }
    if (!request->newInstance) {
        platform::sim::SimRunningApplications applications(root);
        const auto running = applications.withBundleIdentifier(bundle->identifier);
        if (!running.empty()) {
            applications.activate(running.front());
            return 0;
        }
    }
    const std::optional<pid_t> started = startDetached(bundle->executable, request->arguments);
    if (!started) {
        std::fprintf(stderr, "open: cannot start %s\n", bundle->executable.c_str());
        return 1;
    }
    awaitStart(root, *started);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const auto root = platform::sim::rootOfInstalledProgram(platform::posix::ownExecutable(), "usr/bin/open");
    if (!root) {
        std::fprintf(stderr, "sim-open: not installed as ROOT/usr/bin/open\n");
        return 1;
    }
    const std::vector<std::string> words(argv + 1, argv + argc);
    const int status = open(*root, words);
    try {
        platform::sim::appendJsonLine(*root / platform::sim::kOpenLog, {{"arguments", words}, {"status", status}});
    } catch (const std::exception& error) {
        std::fprintf(stderr, "sim-open: %s\n", error.what());
    }
    return status;
}
