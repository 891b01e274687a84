#include "chrome/restart.hpp"

#include <algorithm>
#include <exception>

#include "chrome/chrome_component.hpp"
#include "chrome/process_detection.hpp"
#include "core/errors.hpp"
#include "core/record.hpp"
#include "core/uuid.hpp"
#include "panel/endpoints.hpp"

namespace vorrel::chrome {

namespace {

void save(const core::Context& context, const core::Record& record) { record.write(context.files(), context.configURL); }

// Runs /usr/bin/open; a program that cannot be started is a launch failure passed up as it is.
void openChrome(const core::Context& context, const std::vector<std::string>& arguments) {
    if (context.os.children.run(context.systemPath(kOpenProgram), arguments) != 0) throw core::failure(core::ErrorCode::reopenError);
}

// Every running instance counts here, whatever the operation scope.
std::optional<platform::RunningApplication> findInstanceOn(const core::Context& context, const std::string& directory) {
    for (const auto& instance : context.os.applications.withBundleIdentifier(kChromeBundleIdentifier)) {
        const auto arguments = processArguments(context, instance.pid);
        if (arguments && dataDirectory(context, *arguments) == directory) return instance;
    }
    return std::nullopt;
}

// Polls through the Clock until `done` holds; false when it still does not once `limit` has passed.
template <typename Condition>
bool waitFor(const core::Context& context, std::chrono::milliseconds limit, Condition done) {
    const auto deadline = context.os.clock.now() + limit;
    while (!done()) {
        if (context.os.clock.now() >= deadline) return false;
        context.os.clock.sleep(context.limits.poll);
    }
    return true;
}

using AskedQuit = core::Record::AskedQuit;

bool stillRuns(const core::Context& context, std::int32_t pid) {
    for (const auto& instance : context.os.applications.withBundleIdentifier(kChromeBundleIdentifier))
        if (instance.pid == pid) return true;
    return false;
}

// Until no instance of the scope runs, or `quitDeadline` has passed (false). Between looks the
// wait is on the exit of the instances asked to quit that still run, which the system reports
// as it happens; `poll` bounds each wait, and is the whole wait where the system cannot tell.
// One listing serves both questions of a look, so that an instance that exits between them is
// never taken for one that still runs, with no exit left to wait for.
bool waitForQuit(const core::Context& context, const std::vector<AskedQuit>& quit) {
    const auto deadline = context.os.clock.now() + context.limits.quitDeadline;
    while (true) {
        const auto instances = context.os.applications.withBundleIdentifier(kChromeBundleIdentifier);
        if (!chromeIsRunning(context, instances)) return true;
        if (context.os.clock.now() >= deadline) return false;
        std::vector<platform::RunningApplication> quitting;
        for (const auto& instance : instances)
            if (std::any_of(quit.begin(), quit.end(), [&](const AskedQuit& asked) { return asked.pid == instance.pid; }))
                quitting.push_back(instance);
        const auto watch = quitting.empty() ? nullptr : context.os.applications.watchExit(quitting);
        if (watch) context.os.clock.sleepUntilReadable(watch->descriptor(), context.limits.poll);
        else context.os.clock.sleep(context.limits.poll);
    }
}

// While the scope is one data directory, an instance that cannot be placed counts as running
// on it but is never asked to quit: no restart can close the scope while it runs.
bool unplacedInstanceRuns(const core::Context& context, const std::vector<platform::RunningApplication>& instances) {
    if (!context.operationRoot()) return false;
    for (const auto& instance : instances) {
        const auto arguments = processArguments(context, instance.pid);
        if (!arguments || !dataDirectory(context, *arguments)) return true;
    }
    return false;
}

// Gives back what a restart closed: every instance of `quits` that has gone comes back on its
// own data directory with its last session (its separated profile's instance when it was one).
// Returns those that still run or could not be reopened, to be tried again by a later pass;
// every one is tried, and `failure` holds the first failure.
std::vector<AskedQuit> reopenGone(const core::Context& context, const core::Record& record,
                                  const std::vector<AskedQuit>& quits, std::exception_ptr& failure) {
    std::vector<AskedQuit> left;
    for (const AskedQuit& instance : quits) {
        if (stillRuns(context, instance.pid)) {
            left.push_back(instance);
            continue;
        }
        try {
            if (instance.profile)
                launchProfile(context, *instance.profile, record, /*activateExisting=*/false);
            else
                openChromeOn(context, instance.directory ? std::optional<core::Path>(*instance.directory) : std::nullopt);
        } catch (const std::exception&) {
            if (!failure) failure = std::current_exception();
            left.push_back(instance);
        }
    }
    return left;
}

// The record's instances asked to quit, with those of `quit` that `add` selects and it does not
// list yet.
template <typename Add>
std::vector<AskedQuit> withAsked(const core::Record& record, const std::vector<AskedQuit>& quit, Add add) {
    std::vector<AskedQuit> asked = record.askedQuits();
    for (const AskedQuit& instance : quit)
        if (add(instance) &&
            std::none_of(asked.begin(), asked.end(), [&](const AskedQuit& known) { return known.pid == instance.pid; }))
            asked.push_back(instance);
    return asked;
}

}  // namespace

void openChromeOn(const core::Context& context, const std::optional<core::Path>& directory,
                  const std::optional<std::string>& profileFolder) {
    if (directory && findInstanceOn(context, directory->string())) return;
    std::vector<std::string> arguments{"-n", "-a", kChromeOpenName, "--args"};
    if (directory) arguments.push_back("--user-data-dir=" + directory->string());
    if (profileFolder) arguments.push_back("--profile-directory=" + *profileFolder);
    arguments.push_back("--restore-last-session");
    const std::string concerned = directory ? directory->string() : context.chromeRoot.string();
    openChrome(context, arguments);
    if (!waitFor(context, context.limits.reopenDeadline, [&] { return findInstanceOn(context, concerned).has_value(); }))
        throw core::failure(core::ErrorCode::reopenError);
}

core::Path storeURL(const core::Context& context, const std::string& profileId) {
    if (!core::isUuid(profileId)) throw core::failure(core::ErrorCode::profileError);
    const core::Path directory = context.isolatedRoot / profileId;
    if (context.files().resolveSymlinks(directory).string() != directory.string()) throw core::failure(core::ErrorCode::profileError);
    return directory;
}

void useProfile(core::OperationScope& scope, const std::optional<std::string>& profileId) {
    // The root is worked out first, so that a refused id leaves the scope as it was rather than
    // half changed.
    std::optional<core::Path> root;
    if (profileId) root = storeURL(scope.context(), *profileId);
    scope.set(profileId, std::move(root));
}

bool prepareChromeRestart(const core::Context& context, core::Record& record, const std::string& token,
                          const std::function<bool()>& beforeQuit) {
    const auto running = context.os.applications.withBundleIdentifier(kChromeBundleIdentifier);
    if (!chromeIsRunning(context, running)) return true;
    // Known before the panel is asked: quitting could not close the scope, so nothing is quit.
    if (unplacedInstanceRuns(context, running)) return false;

    const std::string scope = record.restartMode().value_or("mac");
    const auto restartId = panel::requestRestart(context, token, context.operationProfile(), scope);
    if (!restartId) return false;
    if (beforeQuit && !beforeQuit()) {
        try {
            panel::restartCancel(context, token, *restartId);
        } catch (const std::exception&) {
            // The panel closes a restart it hears nothing more of.
        }
        return false;
    }
    panel::restartClosing(context, token, *restartId);

    // Where every instance runs is read before any is asked to quit. The separation's restart
    // records those data directories, so that whoever finishes it, in this run or a later one,
    // brings each back where it was.
    std::vector<AskedQuit> quit;
    std::vector<std::string> directories;
    const auto instances = chromeApplications(context);
    for (const auto& instance : instances) {
        const auto arguments = processArguments(context, instance.pid);
        AskedQuit asked{instance.pid, arguments ? dataDirectory(context, *arguments) : std::nullopt, std::nullopt};
        if (context.operationProfile() && asked.directory == context.operationRoot()->string())
            asked.profile = context.operationProfile();
        if (asked.directory) directories.push_back(*asked.directory);
        quit.push_back(std::move(asked));
    }
    record.setRestart(*restartId, context.operationProfile());
    if (record.migrationRestart()) record.setRestartDirectories(directories);
    try {
        save(context, record);
    } catch (const std::exception&) {
        // Nothing is quit without the restart on disk, so the panel hears at once that it is off;
        // the record's own failure is what the caller is told.
        record.clearRestart();
        try {
            panel::restartCancel(context, token, *restartId);
        } catch (const std::exception&) {
        }
        throw;
    }

    for (const auto& instance : instances) context.os.applications.terminate(instance);
    if (waitForQuit(context, quit)) {
        // The separation brings back every directory it recorded.
        if (record.migrationRestart()) return true;
        // The recorded restart reopens the scope's own data directory; an instance on any other
        // one that was asked to quit comes back through the record too. One whose directory is
        // not known is left to the recorded restart, which opens Chrome's default.
        const std::string reopened = context.operationRoot() ? context.operationRoot()->string() : context.chromeRoot.string();
        const auto asked = withAsked(record, quit, [&](const AskedQuit& instance) {
            return instance.directory && *instance.directory != reopened;
        });
        if (asked.size() != record.askedQuits().size()) {
            record.setAskedQuits(asked);
            save(context, record);
        }
        return true;
    }

    // The quit failed: what did quit comes back before the panel hears that the restart is off.
    // What has not quit yet may still go (a slow quit, a page asking to stay): it stays in the
    // record, and whichever pass sees it gone reopens it.
    const auto asked = withAsked(record, quit, [](const AskedQuit&) { return true; });
    std::exception_ptr reopenFailure;
    record.setAskedQuits(reopenGone(context, record, asked, reopenFailure));
    try {
        panel::restartCancel(context, token, *restartId);
    } catch (const std::exception&) {
        // The panel closes a restart it hears nothing more of; the local state is what matters.
    }
    record.clearRestart();
    save(context, record);
    if (reopenFailure) std::rethrow_exception(reopenFailure);
    return false;
}

namespace {

struct ProfileTarget {
    core::Path directory;
    std::string folder;
};

// Where a separated profile's Chrome runs and which profile folder it opens; fails with
// "profile_error" as launchProfile does.
ProfileTarget profileTarget(const core::Context& context, const std::string& profileId, const core::Record& record) {
    core::Path directory = storeURL(context, profileId);
    const auto folder = record.folderOf(profileId);
    if (!folder || !record.separated()) throw core::failure(core::ErrorCode::profileError);
    return {std::move(directory), *folder};
}

// A new instance of the profile, waited for.
void openProfile(const core::Context& context, const ProfileTarget& target, const std::function<void()>& whileStarting) {
    openChrome(context, {"-n", "-a", kChromeOpenName, "--args", "--user-data-dir=" + target.directory.string(),
                         "--profile-directory=" + target.folder, "--restore-last-session"});
    if (whileStarting) whileStarting();
    if (!waitFor(context, context.limits.launchDeadline,
                 [&] { return findInstanceOn(context, target.directory.string()).has_value(); }))
        throw core::failure(core::ErrorCode::reopenError);
}

// The restart recorded with the panel, if any: Chrome started if needed, the panel told.
void finishRecordedRestart(const core::Context& context, core::Record& record, const std::string& token,
                           const std::function<void()>& whileStarting) {
    const auto restartId = record.restartId();
    if (!restartId) return;
    if (record.separated()) {
        const auto profile = record.restartProfile();
        if (!profile || !context.operationProfile() || *profile != *context.operationProfile())
            throw core::failure(core::ErrorCode::reopenError);
    }

    // With a profile selected, Chrome runs when an instance runs on its data directory: the
    // look launchProfile would take first is this one. openProfile returns once the profile's
    // instance runs: no second look is needed then.
    bool running = chromeIsRunning(context);
    if (!running && context.operationProfile()) {
        openProfile(context, profileTarget(context, *context.operationProfile(), record), whileStarting);
        running = true;
    }
    if (!running) {
        openChrome(context, {"-a", kChromeOpenName, "--args", "--restore-last-session"});
        if (whileStarting) whileStarting();
        if (!waitFor(context, context.limits.reopenDeadline, [&] { return chromeIsRunning(context); }))
            throw core::failure(core::ErrorCode::reopenError);
    }

    panel::restartFinished(context, token, *restartId);
    record.clearRestart();
    save(context, record);
}

}  // namespace

// The recorded restart first: an instance reopened on another data directory would count as the
// scope's Chrome running again while no data directory is set.
void reopenChrome(const core::Context& context, core::Record& record, const std::string& token,
                  const std::function<void()>& whileStarting) {
    std::exception_ptr failure;
    try {
        finishRecordedRestart(context, record, token, whileStarting);
    } catch (const std::exception&) {
        failure = std::current_exception();
    }
    if (const auto asked = record.askedQuits(); !asked.empty()) {
        const auto left = reopenGone(context, record, asked, failure);
        if (left != asked) {
            record.setAskedQuits(left);
            save(context, record);
        }
    }
    if (failure) std::rethrow_exception(failure);
}

void launchProfile(const core::Context& context, const std::string& profileId, const core::Record& record,
                   bool activateExisting, const std::function<void()>& whileStarting) {
    const ProfileTarget target = profileTarget(context, profileId, record);
    if (const auto open = findInstanceOn(context, target.directory.string())) {
        if (activateExisting) context.os.applications.activate(*open);
        return;
    }
    openProfile(context, target, whileStarting);
}

}  // namespace vorrel::chrome
