#include "setup/runtime.hpp"

#include <chrono>
#include <exception>
#include <string>
#include <vector>

#include "chrome/restart.hpp"
#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/messages.hpp"
#include "core/plist.hpp"
#include "core/record.hpp"
#include "isolation/driver.hpp"

namespace vorrel::setup {

namespace {

using core::Json;

// launchd reads the property lists; they hold no secret, so they are readable like any other
// LaunchAgent.
inline constexpr unsigned kPropertyListMode = 0644;
inline constexpr unsigned kLaunchAgentsMode = 0755;
inline constexpr unsigned kInstalledMode = 0700;

// launchctl's "bootout" returns before launchd has let the service go: a "bootstrap" of the same
// label right after fails with status 5 (EIO) for a few seconds. It is tried again, on the Clock,
// until it works or this long has passed since the first attempt.
inline constexpr std::chrono::milliseconds kBootstrapRetryBound{10'000};
inline constexpr std::chrono::milliseconds kBootstrapRetryInterval{500};
inline constexpr int kBootstrapBusyStatus = 5;

// The exit status of launchctl; 1 when it cannot be started at all.
int launch(const core::Context& context, const std::vector<std::string>& arguments) {
    try {
        return context.os.children.run(context.systemPath(kLaunchctlProgram), arguments);
    } catch (const std::exception&) {
        return 1;
    }
}

// "bootstrap" of the property list, tried again while it answers status 5 within the bound;
// its last status.
int bootstrap(const core::Context& context, const core::Path& propertyList, const std::string& domain) {
    const auto giveUp = context.os.clock.now() + kBootstrapRetryBound;
    for (;;) {
        const int status = launch(context, {"bootstrap", domain, propertyList.string()});
        if (status != kBootstrapBusyStatus || context.os.clock.now() >= giveUp) return status;
        context.os.clock.sleep(kBootstrapRetryInterval);
    }
}

// Writes the property list, then unloads the agent (it may not be loaded) and loads it again,
// so that a changed list or a new copy of the executable takes effect at once.
void reload(const core::Context& context, const core::Path& propertyList, const Json& agent, const std::string& domain) {
    context.files().writeAtomically(propertyList, core::plistXml(agent), kPropertyListMode);
    launch(context, {"bootout", domain, propertyList.string()});
    const int status = bootstrap(context, propertyList, domain);
    if (status == 0) return;
    // Still refused after the retries: on macOS 13 and later the person may have switched the
    // agent off under Login Items, where it can be allowed again.
    if (status == kBootstrapBusyStatus) context.os.terminal.writeLine(std::string(core::messages::kLoginItemsLine));
    throw core::failure(core::ErrorCode::installationError);
}

}  // namespace

core::Path installedCopy(const core::Context& context) { return context.support / kInstalledName; }

core::Path launchAgentsFolder(const core::Context& context) { return context.home / "Library" / "LaunchAgents"; }

void installRuntime(const core::Context& context) {
    // Folders planted as links elsewhere are not written through.
    if (context.reachedThroughLink(context.support) || context.reachedThroughLink(launchAgentsFolder(context)))
        throw core::failure(core::ErrorCode::installationError);
    const core::Path installed = installedCopy(context);
    // The copy is made from the file this process really runs, never from what its first
    // argument names: started through PATH or with a file of that name in the current
    // directory, the argument would point launchd at some other program.
    if (context.executable.lexically_normal() != installed.lexically_normal()) {
        const std::string bytes = context.files().read(context.executable, platform::kMaxExecutableBytes);
        context.files().writeAtomically(installed, bytes, kInstalledMode);
    }
    context.files().setMode(installed, kInstalledMode);

    const core::Path agents = launchAgentsFolder(context);
    context.files().createDirectories(agents, kLaunchAgentsMode);
    const std::string domain = "gui/" + std::to_string(context.userId);

    const Json syncAgent = {
        {"Label", kSyncAgentLabel},
        {"ProgramArguments", Json::array({installed.string(), "sync"})},
        {"RunAtLoad", true},
        {"StartInterval", 10},
        {"ProcessType", "Background"},
    };
    reload(context, agents / (std::string(kSyncAgentLabel) + ".plist"), syncAgent, domain);

    const Json loginAgent = {
        {"Label", kLoginAgentLabel},
        {"ProgramArguments", Json::array({installed.string(), "open-profiles"})},
        {"RunAtLoad", true},
        {"LimitLoadToSessionType", "Aqua"},
    };
    reload(context, agents / (std::string(kLoginAgentLabel) + ".plist"), loginAgent, domain);

    context.os.terminal.writeLine(std::string(core::messages::kRuntimeInstalledLine));
}

void openProfilesAtLogin(const core::Context& context) {
    const core::Record record = core::Record::read(context.files(), context.configURL);
    if (!record.separated()) return;
    // A recorded restart is finished by the sync agent, and a separation under way owns the
    // profile folders; opening Chrome now would get in the way of either.
    if (record.restartRecorded() || record.isolationMoving()) return;

    // A profile a later pairing added lives in the shared data directory until it is moved;
    // opened in its own, Chrome would make a new empty profile where it is to go.
    const std::map<std::string, std::string> waiting = isolation::pendingAdditions(context, record);
    std::exception_ptr last;
    for (const auto& id : record.mappedProfiles()) {
        if (waiting.contains(id)) continue;
        try {
            chrome::launchProfile(context, id, record, false);
        } catch (const std::exception&) {
            last = std::current_exception();
        }
    }
    if (last) std::rethrow_exception(last);
}

void openProfile(const core::Context& context, const std::string& profileId) {
    const core::Record record = core::Record::read(context.files(), context.configURL);
    if (isolation::pendingAdditions(context, record).contains(profileId)) throw core::failure(core::ErrorCode::profileError);
    chrome::launchProfile(context, profileId, record, true);
}

}  // namespace vorrel::setup
