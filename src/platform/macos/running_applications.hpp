#pragma once
// The session's running applications through NSRunningApplication (AppKit), reached through
// the Objective-C runtime. AppKit is loaded the first time the list is needed, not at start:
// the periodic pass with nothing to do never asks.

#include "platform/running_applications.hpp"

namespace vorrel::platform::macos {

class MacRunningApplications : public RunningApplications {
public:
    std::vector<RunningApplication> withBundleIdentifier(const std::string& bundleIdentifier) override;
    void terminate(const RunningApplication& application) override;
    void activate(const RunningApplication& application) override;
    // A kqueue with an EVFILT_PROC/NOTE_EXIT filter per process.
    std::unique_ptr<ExitWatch> watchExit(const std::vector<RunningApplication>& applications) override;
};

}  // namespace vorrel::platform::macos
