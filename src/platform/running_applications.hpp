#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vorrel::platform {

struct RunningApplication {
    std::int32_t pid = 0;
};

// The system's word that a process has exited: its descriptor turns readable once any of the
// processes it watches has gone (at once when one had gone already), and stays readable. It is
// waited on through Clock::sleepUntilReadable.
class ExitWatch {
public:
    virtual ~ExitWatch() = default;
    virtual int descriptor() const = 0;
};

// The running-application list of the user's session.
class RunningApplications {
public:
    virtual ~RunningApplications() = default;
    virtual std::vector<RunningApplication> withBundleIdentifier(const std::string& bundleIdentifier) = 0;
    // Asks the application to quit; does not wait.
    virtual void terminate(const RunningApplication& application) = 0;
    // Brings the application forward with all its windows.
    virtual void activate(const RunningApplication& application) = 0;
    // A watch on the exit of `applications`; none when the system cannot tell (the caller then
    // looks again after each of its polls).
    virtual std::unique_ptr<ExitWatch> watchExit(const std::vector<RunningApplication>& applications) {
        (void)applications;
        return nullptr;
    }
};

}  // namespace vorrel::platform
