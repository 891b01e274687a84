#include "chrome/restart.hpp"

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

// A Chrome instance asked to quit, and the data directory it ran on (none when its arguments
// could not be read).
struct QuitInstance {
    std::int32_t pid = 0;
    std::optional<std::string> directory;
};

bool stillRuns(const core::Context& context, std::int32_t pid) {
    for (const auto& instance : context.os.applications.withBundleIdentifier(kChromeBundleIdentifier))
        if (instance.pid == pid) return true;
    return false;
}

// While the scope is one data directory, an instance that cannot be placed counts as running
// on it but is never asked to quit: no restart can close the scope while it runs.
bool unplacedInstanceRuns(const core::Context& context) {
    if (!context.operationRoot()) return false;
    for (const auto& instance : context.os.applications.withBundleIdentifier(kChromeBundleIdentifier)) {
        const auto arguments = processArguments(context, instance.pid);
        if (!arguments || !dataDirectory(context, *arguments)) return true;
    }
    return false;
}

// A restart that could not close Chrome gives back what it did close: every instance that quit
// comes back on its own data directory with its last session. All are tried; the first failure
// is passed up.
void reopenQuit(const core::Context& context, const core::Record& record, const std::vector<QuitInstance>& quit) {
    std::exception_ptr first;
    for (const QuitInstance& instance : quit) {
        if (stillRuns(context, instance.pid)) continue;
        try {
            if (context.operationProfile() && instance.directory == context.operationRoot()->string())
                launchProfile(context, *context.operationProfile(), record, /*activateExisting=*/false);
            else
                openChromeOn(context, instance.directory ? std::optional<core::Path>(*instance.directory) : std::nullopt);
        } catch (const std::exception&) {
            if (!first) first = std::current_exception();
        }
    }
    if (first) std::rethrow_exception(first);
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

bool prepareChromeRestart(const core::Context& context, core::Record& record, const std::string& token) {
    if (!chromeIsRunning(context)) return true;
    // Known before the panel is asked: quitting could not close the scope, so nothing is quit.
    if (unplacedInstanceRuns(context)) return false;

    const std::string scope = record.restartMode().value_or("mac");
    const auto restartId = panel::requestRestart(context, token, context.operationProfile(), scope);
    if (!restartId) return false;
    panel::restartClosing(context, token, *restartId);

    // The separation's restart records the data directory of every instance it quits, so that
    // whoever finishes it, in this run or a later one, can bring each back where it was.
    std::vector<QuitInstance> quit;
    std::vector<std::string> directories;
    const auto instances = chromeApplications(context);
    for (const auto& instance : instances) {
        const auto arguments = processArguments(context, instance.pid);
        quit.push_back({instance.pid, arguments ? dataDirectory(context, *arguments) : std::nullopt});
        if (quit.back().directory) directories.push_back(*quit.back().directory);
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
    if (waitFor(context, context.limits.quitDeadline, [&] { return !chromeIsRunning(context); })) return true;

    // The quit failed: what did quit comes back before the panel hears that the restart is off.
    std::exception_ptr reopenFailure;
    try {
        reopenQuit(context, record, quit);
    } catch (const std::exception&) {
        reopenFailure = std::current_exception();
    }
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

void reopenChrome(const core::Context& context, core::Record& record, const std::string& token) {
    const auto restartId = record.restartId();
    if (!restartId) return;
    if (record.separated()) {
        const auto profile = record.restartProfile();
        if (!profile || !context.operationProfile() || *profile != *context.operationProfile())
            throw core::failure(core::ErrorCode::reopenError);
    }

    if (!chromeIsRunning(context) && context.operationProfile())
        launchProfile(context, *context.operationProfile(), record, true);
    if (!chromeIsRunning(context)) {
        openChrome(context, {"-a", kChromeOpenName, "--args", "--restore-last-session"});
        if (!waitFor(context, context.limits.reopenDeadline, [&] { return chromeIsRunning(context); }))
            throw core::failure(core::ErrorCode::reopenError);
    }

    panel::restartFinished(context, token, *restartId);
    record.clearRestart();
    save(context, record);
}

void launchProfile(const core::Context& context, const std::string& profileId, const core::Record& record,
                   bool activateExisting) {
    const core::Path directory = storeURL(context, profileId);
    const auto folder = record.folderOf(profileId);
    if (!folder || !record.separated()) throw core::failure(core::ErrorCode::profileError);

    if (const auto open = findInstanceOn(context, directory.string())) {
        if (activateExisting) context.os.applications.activate(*open);
        return;
    }
    openChrome(context, {"-n", "-a", kChromeOpenName, "--args", "--user-data-dir=" + directory.string(),
                         "--profile-directory=" + *folder, "--restore-last-session"});
    if (!waitFor(context, context.limits.launchDeadline, [&] { return findInstanceOn(context, directory.string()).has_value(); }))
        throw core::failure(core::ErrorCode::reopenError);
}

}  // namespace vorrel::chrome
