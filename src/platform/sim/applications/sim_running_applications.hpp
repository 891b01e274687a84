#pragma once
// The running-application list of a simulated Mac, read from the real process table.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/files.hpp"
#include "platform/running_applications.hpp"

namespace vorrel::platform::sim {

// A running application is a live process of the current user whose executable
// (`procRoot`/<pid>/exe) is the main executable of a bundle under `systemRoot`/Applications
// whose Info.plist has the bundle identifier asked for. Zombies do not count. Instances come in
// the order they were started.
//
// terminate sends SIGTERM, and only to a process that is still such an application (a pid that
// was reused meanwhile is left alone). activate appends {"pid": …} to
// `systemRoot`/var/log/activations.jsonl. Neither fails: a process that has gone is no error,
// and a log that cannot be written is ignored, as bringing a window forward is best effort.
class SimRunningApplications : public RunningApplications {
public:
    explicit SimRunningApplications(Path systemRoot, Path procRoot = "/proc");

    std::vector<RunningApplication> withBundleIdentifier(const std::string& bundleIdentifier) override;
    void terminate(const RunningApplication& application) override;
    void activate(const RunningApplication& application) override;

private:
    struct Candidate {
        std::int32_t pid;
        unsigned long long startTime;
    };
    std::vector<Candidate> processesRunning(const std::vector<Path>& executables);

    Path systemRoot_;
    Path procRoot_;
};

}  // namespace vorrel::platform::sim
