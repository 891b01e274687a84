#pragma once
// The running-application list of a simulated Mac, read from the real process table.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/files.hpp"
#include "platform/running_applications.hpp"
#include "platform/sim/applications/sim_bundles.hpp"

namespace vorrel::platform::sim {

// A running application is a live process of the current user whose executable
// (`procRoot`/<pid>/exe) is the main executable of a bundle under `systemRoot`/Applications
// whose Info.plist has the bundle identifier asked for, or, for a launcher bundle (Info.plist
// key kHandsOverToKey), a process running the program the launcher handed over to whose argv[0]
// is still the launcher's path. Only the application's main process counts: a process with a
// "--type=" argument (a Chromium helper: renderer, GPU, zygote, utility) is never listed, as
// macOS lists helpers as bundles of their own. Zombies do not count. Instances come in the
// order they were started.
//
// terminate sends SIGTERM, and only to a process that is still such an application (a pid that
// was reused meanwhile is left alone). activate appends {"pid": …} to
// `systemRoot`/var/log/activations.jsonl. Neither fails: a process that has gone is no error,
// and a log that cannot be written is ignored, as bringing a window forward is best effort.
// watchExit is the kernel's (pidfd), and only for the real process table.
class SimRunningApplications : public RunningApplications {
public:
    explicit SimRunningApplications(Path systemRoot, Path procRoot = "/proc");

    std::vector<RunningApplication> withBundleIdentifier(const std::string& bundleIdentifier) override;
    void terminate(const RunningApplication& application) override;
    void activate(const RunningApplication& application) override;
    std::unique_ptr<ExitWatch> watchExit(const std::vector<RunningApplication>& applications) override;

private:
    struct Candidate {
        std::int32_t pid;
        unsigned long long startTime;
    };
    struct Launcher {
        Path program;           // canonical path of the program handed over to
        std::string startedAs;  // the launcher's path, as argv[0] holds it
    };
    struct Executables {
        std::vector<Path> main;  // canonical main executables
        std::vector<Launcher> launchers;
    };
    static Executables executablesOf(const std::vector<Bundle>& bundles);
    // The process whose /proc entry is `directory`, when it is such an application.
    static std::optional<Candidate> candidateAt(const Path& directory, std::int32_t pid, const Executables& executables);
    std::vector<Candidate> processesRunning(const Executables& executables);

    Path systemRoot_;
    Path procRoot_;
};

}  // namespace vorrel::platform::sim
