#pragma once
// The process-wide values of one agent run and the services it reaches the system through.
// main() builds the real one; tests build their own (temporary home, simulated platform, test
// panel, short deadlines, fake clock). It is passed by reference to every part of the agent.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/record.hpp"
#include "platform/platform.hpp"

namespace vorrel::panel {
class Client;
}

namespace vorrel::core {

using platform::Path;
using namespace std::chrono_literals;

inline constexpr const char* kSupportFolder = "Library/Application Support/Vorrel Certificate Assistant";
inline constexpr const char* kChromeFolder = "Library/Application Support/Google/Chrome";
inline constexpr const char* kPanelBasePath = "/api/vorrel-original/certificate-agent";
inline const std::vector<std::string> kGatewayOriginRules = {
    "https://pasarela.clave.gob.es:443,*",
    "https://pasarela-ident.clave.gob.es:443,*",
};

// Time limits of the agent's waits. Tests shorten them; production uses these values.
struct Limits {
    std::chrono::milliseconds requestTimeout = 30s;  // one panel request
    std::chrono::milliseconds requestWait = 35s;     // the caller's wait for its answer
    std::chrono::milliseconds poll = 200ms;          // between looks at the process table
    std::chrono::milliseconds quitDeadline = 20s;    // Chrome quitting for a restart
    std::chrono::milliseconds reopenDeadline = 15s;  // Chrome started generally
    std::chrono::milliseconds launchDeadline = 20s;  // a separated profile started
    // One synchronization pass: once it has run this long, it begins no further profile (the
    // profile's pass fails with "connection_error" before its plan is asked for). Work begun is
    // never stopped half-way and its reports are never dropped: a transaction of slow bundles
    // is carried through, each request within its own limits.
    std::chrono::milliseconds passTime = 120s;
};

// Built once per process and not changed after: every part of the agent takes it as const, except
// the writers of the operation scope and the pass time (OperationScope, PassTime) and the command
// entry, which keeps the run lock in it.
struct Context {
    Context(platform::Services services, panel::Client& panel, const Path& home, const Path& systemRoot,
            const Path& executable, const Path& temporaryDirectory, unsigned userId, const Limits& limits = {});

    platform::Services os;  // `fm` and the other system services
    panel::Client& panel;

    Path home;
    Path support;
    Path configURL;
    Path chromeRoot;
    std::string server;
    std::string originRule;
    std::vector<std::string> originRules;
    int ruleRevision = kRuleRevision;  // core/record.hpp
    Path isolatedRoot;
    // The operation scope: the separated profile (its panel id and data directory) the running
    // operation concerns; none for the whole browser. Changed only through an OperationScope.
    const std::optional<std::string>& operationProfile() const { return operationProfile_; }
    const std::optional<Path>& operationRoot() const { return operationRoot_; }

    // Where this process's executable lies (the file the installed copy is made from).
    Path executable;
    Path temporaryDirectory;
    unsigned userId = 0;
    // macOS system paths ("/Applications/Google Chrome.app", "/usr/bin/open", "/bin/launchctl")
    // are found under this root; "/" on a Mac.
    Path systemRoot;
    Limits limits;
    // The end of the running synchronization pass's time (Limits::passTime), on `os.clock`;
    // none outside a pass. Set only through a PassTime.
    const std::optional<platform::Clock::TimePoint>& passDeadline() const { return passDeadline_; }
    // Keeps the run lock from the start of a command until the context ends with the process.
    void holdRunLock(std::unique_ptr<platform::HeldLock> lock) { runLock_ = std::move(lock); }

    platform::Files& files() const { return os.files; }
    Path lockURL() const { return support / "assistant.lock"; }
    // A fixed system path ("/usr/bin/open") under the system root.
    Path systemPath(const std::string& absolute) const;
    // True when a folder of the agent's under `home` (or a folder on the way to it) is a
    // symbolic link: writing there would write wherever the link was planted to point. Links
    // above `home` (a home folder that lives on another volume) count as `home` itself.
    bool reachedThroughLink(const Path& folder) const;

private:
    friend class OperationScope;
    friend class PassTime;
    std::optional<std::string> operationProfile_;
    std::optional<Path> operationRoot_;
    std::optional<platform::Clock::TimePoint> passDeadline_;
    std::unique_ptr<platform::HeldLock> runLock_;
};

// The one writer of a Context's operation scope. While it lives it may point the scope at one
// separated profile or at the whole browser; when it ends, the scope is the whole browser again
// (every Chrome instance counts), whatever way the operation ended.
class OperationScope {
public:
    explicit OperationScope(Context& context) : context_(context) {}
    ~OperationScope() { clear(); }
    OperationScope(const OperationScope&) = delete;
    OperationScope& operator=(const OperationScope&) = delete;

    void set(std::optional<std::string> profile, std::optional<Path> root) {
        context_.operationProfile_ = std::move(profile);
        context_.operationRoot_ = std::move(root);
    }
    void clear() { set(std::nullopt, std::nullopt); }
    Context& context() { return context_; }

private:
    Context& context_;
};

// The one writer of a Context's pass deadline: while it lives, a synchronization pass runs and
// begins no further profile once Limits::passTime has gone by since it began; when it ends,
// there is no deadline again.
class PassTime {
public:
    explicit PassTime(Context& context) : context_(context) {
        context_.passDeadline_ = context_.os.clock.now() + context_.limits.passTime;
    }
    ~PassTime() { context_.passDeadline_.reset(); }
    PassTime(const PassTime&) = delete;
    PassTime& operator=(const PassTime&) = delete;

private:
    Context& context_;
};

}  // namespace vorrel::core
