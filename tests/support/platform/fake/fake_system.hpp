#pragma once
// Small in-memory stand-ins for unit tests: running applications, process table, code signing.

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "platform/code_signing.hpp"
#include "platform/process_table.hpp"
#include "platform/running_applications.hpp"

namespace vorrel::platform::fake {

class FakeProcessTable : public ProcessTable {
public:
    std::optional<std::string> argumentArea(std::int32_t pid) override {
        auto found = areas.find(pid);
        if (found == areas.end()) return std::nullopt;
        return found->second;
    }
    // Stores the area a process started with `arguments` (program path first) would have.
    void setArguments(std::int32_t pid, const std::vector<std::string>& arguments);
    std::map<std::int32_t, std::string> areas;
};

class FakeRunningApplications : public RunningApplications {
public:
    std::vector<RunningApplication> withBundleIdentifier(const std::string& bundleIdentifier) override {
        ++listings;
        if (onListing) onListing(listings);
        std::vector<RunningApplication> found;
        for (const auto& [pid, identifier] : running)
            if (identifier == bundleIdentifier) found.push_back({pid});
        return found;
    }
    void terminate(const RunningApplication& application) override {
        terminated.push_back(application.pid);
        if (!ignoreTerminate.contains(application.pid)) {
            running.erase(std::remove_if(running.begin(), running.end(),
                                         [&](const auto& entry) { return entry.first == application.pid; }),
                          running.end());
            if (onQuit) onQuit(application.pid);
        }
    }
    void activate(const RunningApplication& application) override { activated.push_back(application.pid); }

    std::vector<std::pair<std::int32_t, std::string>> running;  // pid, bundle identifier
    std::set<std::int32_t> ignoreTerminate;
    // Called with the number of each listing before it is answered, so a test can change
    // what runs from one look to the next.
    std::function<void(int)> onListing;
    int listings = 0;
    std::vector<std::int32_t> terminated;
    std::vector<std::int32_t> activated;
    // Called with the pid of each application that quit on request, once it has.
    std::function<void(std::int32_t)> onQuit;
};

class FakeCodeSigning : public CodeSigning {
public:
    int checkValidity(const Path& bundle, const std::string& requirement) override {
        checks.push_back({bundle, requirement});
        if (onCheckValidity) onCheckValidity();
        return validityStatus;
    }
    std::optional<TrustedApplication> trustedApplication(const Path& bundle) override {
        if (!canMakeApplication) return std::nullopt;
        return TrustedApplication{bundle, "app:" + bundle.string()};
    }
    std::optional<std::string> applicationData(const TrustedApplication& application) override {
        return application.identity;
    }
    std::optional<SigningInformation> ownSigningInformation() override {
        if (onOwnSigningInformation) onOwnSigningInformation();
        return own;
    }

    int validityStatus = 0;
    bool canMakeApplication = true;
    std::optional<SigningInformation> own = SigningInformation{std::string("\x01\x02\xab", 3), std::nullopt};
    std::vector<std::pair<Path, std::string>> checks;
    std::function<void()> onOwnSigningInformation;
    std::function<void()> onCheckValidity;
};

}  // namespace vorrel::platform::fake
