#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace vorrel::platform {

struct RunningApplication {
    std::int32_t pid = 0;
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
};

}  // namespace vorrel::platform
