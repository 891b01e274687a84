#include "isolation/driver.hpp"

#include <exception>
#include <functional>
#include <map>

#include "chrome/chrome_component.hpp"
#include "chrome/process_detection.hpp"
#include "chrome/profiles.hpp"
#include "chrome/restart.hpp"
#include "core/errors.hpp"
#include "core/messages.hpp"
#include "core/record.hpp"
#include "isolation/launchers.hpp"
#include "isolation/store_migration.hpp"
#include "panel/endpoints.hpp"

namespace vorrel::isolation {

namespace {

using core::Json;

const char* const kJournalName = "profile-migration-backup.json";

void save(const core::Context& context, const core::Record& record) { record.write(context.files(), context.configURL); }

// Taken while the shared "Local State" still lists every profile; after the move it names only
// the profiles that stayed behind. Only entries with string values name a folder that can move.
std::map<std::string, std::string> profileNames(const core::Context& context, const core::Record& record) {
    std::map<std::string, std::string> names;
    for (const auto& profile : chrome::chromeProfiles(context)) names[profile.folder] = profile.name;
    std::map<std::string, std::string> result;
    for (const auto& [id, folder] : record.folders()) {
        const auto found = names.find(folder);
        result[id] = found != names.end() ? found->second : folder;
    }
    return result;
}

// Profiles remain in the shared data directory while its "Local State" lists any. A read or
// parse failure is passed on.
bool sharedProfilesRemain(const core::Context& context) {
    const Json localState =
        core::object(core::parseJson(context.files().read(context.chromeRoot / chrome::kLocalState)));
    return !core::objectMember(core::objectMember(localState, "profile"), "info_cache").empty();
}

// Everything that would refuse the separation once Chrome is closed, found while it still runs:
// a refusal known now must never cost the user their open browser.
// `names`: the profile names to record when the record has none yet.
void checkSeparation(const core::Context& context, const core::Record& record, const std::map<std::string, std::string>& names) {
    // Every mapped profile is opened in its own data directory at the end.
    const std::vector<std::string> mapped = record.mappedProfiles();
    for (const std::string& id : mapped)
        if (!record.folderOf(id)) throw core::failure(core::ErrorCode::migrationError);
    if (context.reachedThroughLink(context.support) || context.reachedThroughLink(context.isolatedRoot))
        throw core::failure(core::ErrorCode::migrationError);
    checkStores(context.files(), record.folders(), context.chromeRoot, context.isolatedRoot,
                context.support / kJournalName);
    // The data directory each profile is moved to is the one its Chrome is opened on.
    for (const std::string& id : mapped) chrome::storeURL(context, id);
    core::Record named = record;
    if (!named.hasProfileNames()) named.setProfileNames(names);
    checkLaunchers(context, named);
}

// The profiles a failed move had already carried over go back where they were, so that the
// shared Chrome, reopened next, finds every profile its "Local State" lists. Nothing is put
// back while Chrome runs or where the old place is taken; the journal lets the next run start
// over.
void undoMoves(const core::Context& context, const std::map<std::string, std::string>& inSourceBefore) {
    platform::Files& files = context.files();
    const core::Path source = files.resolveSymlinks(context.chromeRoot);
    const core::Path destination = files.resolveSymlinks(context.isolatedRoot);
    for (const auto& [id, folder] : inSourceBefore) {
        if (chrome::chromeIsRunning(context)) return;
        const core::Path target = destination / id / folder;
        if (files.exists(source / folder) || !files.exists(target)) continue;
        try {
            files.move(target, source / folder);
        } catch (const std::exception&) {
            // It stays separated; its own instance is opened instead.
        }
    }
}

// After a failed move: Chrome comes back on every data directory it had (the shared one, and
// the own one of each profile that stayed moved), and the panel hears that the restart is
// over. The record keeps "isolationMoving", so the next run resumes from the journal.
void reopenAfterFailedMove(const core::Context& context, core::Record& record, const std::string& token,
                           const std::map<std::string, std::string>& inSourceBefore) {
    undoMoves(context, inSourceBefore);
    // Each data directory is tried, whatever became of the one before.
    const auto attempt = [](const std::function<void()>& open) {
        try {
            open();
        } catch (const std::exception&) {
        }
    };
    const core::Path destination = context.files().resolveSymlinks(context.isolatedRoot);
    for (const auto& entry : record.folders()) {
        const std::string& id = entry.first;
        const std::string& folder = entry.second;
        if (context.files().exists(destination / id / folder / chrome::kPreferences))
            attempt([&] { chrome::openChromeOn(context, context.isolatedRoot / id, folder); });
    }
    attempt([&] {
        if (sharedProfilesRemain(context)) chrome::openChromeOn(context, context.chromeRoot);
    });

    if (const auto restartId = record.restartId()) {
        try {
            panel::restartCancel(context, token, *restartId);
        } catch (const std::exception&) {
            // As with a quit that failed: the panel closes a restart it hears nothing more of.
        }
    }
    record.clearRestart();
    save(context, record);
}

bool sharedChromeRuns(const core::Context& context) {
    const std::string root = context.chromeRoot.string();
    for (const auto& application : context.os.applications.withBundleIdentifier(chrome::kChromeBundleIdentifier)) {
        const auto arguments = chrome::processArguments(context, application.pid);
        if (!arguments) continue;
        const auto directory = chrome::dataDirectory(context, *arguments);
        if (directory && *directory == root) return true;
    }
    return false;
}

}  // namespace

bool prepareIsolation(const core::Context& context, core::OperationScope& scope, core::Record& record, const std::string& token,
                      bool interactive) {
    // A separation concerns the whole browser: every Chrome instance counts from here on.
    scope.clear();

    // A restart left recorded by an earlier change whose Chrome runs again is reported finished
    // before the separation asks for its own; the restart of an interrupted move must stay.
    if (record.restartRecorded() && chrome::chromeIsRunning(context) && !record.isolationMoving())
        chrome::reopenChrome(context, record, token);

    // The names are taken here, while the shared "Local State" still lists every profile, so
    // that the launchers checked now are the launchers made after the move. Names recorded by
    // an earlier attempt stay.
    const std::map<std::string, std::string> names =
        record.hasProfileNames() ? std::map<std::string, std::string>{} : profileNames(context, record);
    checkSeparation(context, record, names);

    record.setMigrationRestart();
    save(context, record);

    if (!chrome::prepareChromeRestart(context, record, token)) {
        if (interactive) context.os.terminal.writeLine(std::string(core::messages::kSeparationPendingLine));
        return false;
    }

    // From here on Chrome is closed: whatever fails, it is reopened before the failure is
    // reported. The saved record keeps "isolationMoving" until the move is done, so the next
    // run resumes from the journal.
    std::map<std::string, std::string> inSourceBefore;
    bool moved = false;
    try {
        if (!record.hasProfileNames()) record.setProfileNames(names);
        record.setIsolationMoving();
        save(context, record);

        const std::map<std::string, std::string> mapping = record.folders();
        const core::Path source = context.files().resolveSymlinks(context.chromeRoot);
        for (const auto& [id, folder] : mapping)
            if (context.files().exists(source / folder)) inSourceBefore[id] = folder;
        isolateStores(context.files(), mapping, context.chromeRoot, context.isolatedRoot, context.support / kJournalName,
                      [&context] { return !chrome::chromeIsRunning(context); });
        moved = true;

        record.setSeparated();
        save(context, record);
    } catch (const std::exception&) {
        const std::exception_ptr failure = std::current_exception();
        // Only what a restart closed is reopened: a Chrome that was not running stays closed.
        if (record.restartId()) {
            try {
                // A move that completed is kept; one that stopped half-way is undone.
                reopenAfterFailedMove(context, record, token,
                                      moved ? std::map<std::string, std::string>{} : inSourceBefore);
            } catch (const std::exception&) {
                // What the user is told is why the separation stopped. Chrome still closed is
                // reopened by the next run, which finds it closed and resumes the move at once.
            }
        }
        std::rethrow_exception(failure);
    }

    finishIsolation(context, record, token);
    if (interactive) context.os.terminal.writeLine(std::string(core::messages::kSeparatedLine));
    return true;
}

void finishIsolation(const core::Context& context, core::Record& record, const std::string& token) {
    // A launcher that cannot be made keeps no profile closed: the profiles are opened and the
    // restart is finished first, the failure is reported afterwards, and "launchersPending"
    // has the next passes make the launchers again.
    std::exception_ptr launcherFailure;
    try {
        profileLaunchers(context, record);
    } catch (const std::exception&) {
        launcherFailure = std::current_exception();
    }

    // Every mapped profile counts, whatever its value, in ascending order: launchProfile refuses
    // the ones it cannot open. Each profile is opened whatever became of the one before; the
    // first failure is passed on, and with it the restart stays recorded for the next run.
    std::exception_ptr launchFailure;
    for (const std::string& id : record.mappedProfiles()) {
        try {
            chrome::launchProfile(context, id, record, /*activateExisting=*/true);
        } catch (const std::exception&) {
            if (!launchFailure) launchFailure = std::current_exception();
        }
    }

    if (sharedProfilesRemain(context) && !sharedChromeRuns(context)) {
        // Profiles remain in the shared data directory; its Chrome comes back with them. The exit
        // status of "open" says nothing reliable about Chrome itself, so it is not examined.
        (void)context.os.children.run(context.systemPath(chrome::kOpenProgram),
                                      {"-n", "-a", chrome::kChromeOpenName, "--args",
                                       "--user-data-dir=" + context.chromeRoot.string(), "--restore-last-session"});
    }
    if (launchFailure) std::rethrow_exception(launchFailure);

    if (const auto restartId = record.restartId()) panel::restartFinished(context, token, *restartId);

    record.clearRestart();
    record.clearRestartMode();
    record.setLaunchersPending(launcherFailure != nullptr);
    save(context, record);
    if (launcherFailure) std::rethrow_exception(launcherFailure);
}

void retryLaunchers(const core::Context& context, core::Record& record) {
    if (!record.launchersPending()) return;
    profileLaunchers(context, record);
    record.setLaunchersPending(false);
    save(context, record);
}

}  // namespace vorrel::isolation
