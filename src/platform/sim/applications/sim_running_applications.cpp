#include "platform/sim/applications/sim_running_applications.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <sstream>

#include "platform/linux/pidfd_exit_watch.hpp"
#include "platform/sim/applications/sim_bundles.hpp"

namespace vorrel::platform::sim {

namespace {

// /proc/<pid>/stat: "pid (comm) state ppid ... starttime(22nd field) ...". The command name may
// itself hold spaces and parentheses, so fields are counted after the last ')'.
struct ProcessStatus {
    char state = '?';
    unsigned long long startTime = 0;
};

std::optional<Path> linkTarget(const Path& link) {
    char buffer[4096];
    const ssize_t length = ::readlink(link.c_str(), buffer, sizeof buffer);
    if (length <= 0 || static_cast<std::size_t>(length) == sizeof buffer) return std::nullopt;
    return Path(std::string(buffer, static_cast<std::size_t>(length)));
}

std::optional<ProcessStatus> statusOf(const Path& directory) {
    const std::string text = readWhole(directory / "stat").value_or("");
    const auto close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(text.substr(close + 1));
    ProcessStatus status;
    fields >> status.state;
    std::string skipped;
    for (int field = 4; field < 22 && fields >> skipped; ++field) {
    }
    fields >> status.startTime;
    if (!fields) return std::nullopt;
    return status;
}

std::optional<std::int32_t> pidOf(const std::string& name) {
    if (name.empty() || name.size() > 9 || !std::all_of(name.begin(), name.end(), ::isdigit)) return std::nullopt;
    return static_cast<std::int32_t>(std::stol(name));
}

std::vector<std::string> argumentsOf(const Path& directory) {
    std::istringstream in(readWhole(directory / "cmdline").value_or(""));
    std::vector<std::string> arguments;
    std::string argument;
    while (std::getline(in, argument, '\0')) arguments.push_back(argument);
    return arguments;
}

// Chromium's helpers (renderer, GPU, zygote, utility) run the browser's own executable with a
// "--type=" switch; on macOS they are separate helper bundles, never the application itself.
bool isHelper(const std::vector<std::string>& arguments) {
    return std::any_of(arguments.begin() + (arguments.empty() ? 0 : 1), arguments.end(),
                       [](const std::string& argument) { return argument.rfind("--type=", 0) == 0; });
}

}  // namespace

// Both sides are compared as canonical paths: /proc/<pid>/exe is always resolved. A launcher
// bundle's process is known by the program it handed over to and by its argv[0], the launcher's
// path as it was started (raw or canonical).
SimRunningApplications::Executables SimRunningApplications::executablesOf(const std::vector<Bundle>& bundles) {
    Executables executables;
    for (const auto& bundle : bundles) {
        std::error_code error;
        Path canonical = std::filesystem::canonical(bundle.executable, error);
        if (error) continue;
        // A program that is not there hands over to nothing; the launcher itself still counts.
        if (Path program = bundle.handsOverTo ? std::filesystem::canonical(*bundle.handsOverTo, error) : Path();
            !program.empty() && !error) {
            executables.launchers.push_back({program, bundle.executable.string()});
            executables.launchers.push_back({std::move(program), canonical.string()});
        }
        executables.main.push_back(std::move(canonical));
    }
    return executables;
}

SimRunningApplications::SimRunningApplications(Path systemRoot, Path procRoot)
    : systemRoot_(std::move(systemRoot)), procRoot_(std::move(procRoot)) {}

std::optional<SimRunningApplications::Candidate> SimRunningApplications::candidateAt(const Path& directory, std::int32_t pid,
                                                                                   const Executables& executables) {
    struct stat info {};
    if (::stat(directory.c_str(), &info) != 0 || info.st_uid != ::getuid()) return std::nullopt;
    const std::optional<Path> link = linkTarget(directory / "exe");
    if (!link) return std::nullopt;
    const Path& executable = *link;
    std::optional<std::vector<std::string>> arguments;
    if (std::find(executables.main.begin(), executables.main.end(), executable) == executables.main.end()) {
        bool launched = false;
        for (const auto& launcher : executables.launchers) {
            if (launcher.program != executable) continue;
            if (!arguments) arguments = argumentsOf(directory);
            if (!arguments->empty() && arguments->front() == launcher.startedAs) launched = true;
        }
        if (!launched) return std::nullopt;
    }
    if (!arguments) arguments = argumentsOf(directory);
    if (isHelper(*arguments)) return std::nullopt;
    const auto status = statusOf(directory);
    if (!status || status->state == 'Z' || status->state == 'X') return std::nullopt;
    return Candidate{pid, status->startTime};
}

std::vector<SimRunningApplications::Candidate> SimRunningApplications::processesRunning(
    const Executables& executables) {
    std::vector<Candidate> found;
    if (executables.main.empty()) return found;
    std::error_code error;
    std::filesystem::directory_iterator entries(procRoot_, error);
    if (error) return found;
    for (const auto& entry : entries) {
        const auto pid = pidOf(entry.path().filename().string());
        if (!pid) continue;
        if (auto candidate = candidateAt(entry.path(), *pid, executables)) found.push_back(*candidate);
    }
    std::sort(found.begin(), found.end(), [](const Candidate& a, const Candidate& b) {
        return a.startTime != b.startTime ? a.startTime < b.startTime : a.pid < b.pid;
    });
    return found;
}

std::vector<RunningApplication> SimRunningApplications::withBundleIdentifier(const std::string& bundleIdentifier) {
    std::vector<Bundle> matching;
    for (auto& bundle : installedBundles(systemRoot_))
        if (bundle.identifier == bundleIdentifier) matching.push_back(std::move(bundle));
    std::vector<RunningApplication> applications;
    for (const auto& candidate : processesRunning(executablesOf(matching)))
        applications.push_back({candidate.pid});
    return applications;
}

void SimRunningApplications::terminate(const RunningApplication& application) {
    // Only the one process is looked at: the application's pid, if it still is an application.
    if (application.pid <= 0) return;
    if (candidateAt(procRoot_ / std::to_string(application.pid), application.pid,
                    executablesOf(installedBundles(systemRoot_))))
        ::kill(application.pid, SIGTERM);
}

void SimRunningApplications::activate(const RunningApplication& application) {
    try {
        appendJsonLine(systemRoot_ / kActivationsLog, core::Json{{"pid", application.pid}});
    } catch (const std::exception&) {
        // Bringing an application forward is best effort; it never fails the caller.
    }
}

std::unique_ptr<ExitWatch> SimRunningApplications::watchExit(const std::vector<RunningApplication>& applications) {
    // The pids of another process table are not the kernel's.
    if (procRoot_ != Path("/proc")) return nullptr;
    return linuxos::watchProcessExit(applications);
}

}  // namespace vorrel::platform::sim
