#include "isolation/driver.hpp"

#include <exception>
#include <functional>
#include <map>
#include <set>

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

// Taken while the shared "Local State" still lists the profiles to move; after the move it names
// only the profiles that stayed behind. Only entries with string values name a folder that can
// move. Profiles the record names already keep their names.
std::map<std::string, std::string> profileNames(const core::Context& context, const core::Record& record,
                                                const std::map<std::string, std::string>& mapping) {
    const std::map<std::string, std::string> recorded = record.profileNames();
    std::map<std::string, std::string> result;
    bool unnamed = false;
    for (const auto& [id, folder] : mapping) unnamed = unnamed || !recorded.contains(id);
    if (!unnamed) return result;
    std::map<std::string, std::string> names;
    for (const auto& profile : chrome::chromeProfiles(context)) names[profile.folder] = profile.name;
    for (const auto& [id, folder] : mapping) {
        if (recorded.contains(id)) continue;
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

core::Path journalPath(const core::Context& context) { return context.support / kJournalName; }

// The profile has a data directory of its own (its id names one) that does not hold its folder
// yet, while the shared data directory does.
bool waitsToMove(const core::Context& context, const std::string& id, const std::string& folder) {
    core::Path own;
    try {
        own = chrome::storeURL(context, id);
    } catch (const std::exception&) {
        // No data directory can be made for it; synchronizing it says so.
        return false;
    }
    return !context.files().exists(own / folder) && context.files().exists(context.chromeRoot / folder);
}

// Everything that would refuse the move of `mapping` once Chrome is closed, found while it still
// runs: a refusal known now must never cost the user their open browser.
// `names`: the profile names to record where the record has none yet.
void checkMove(const core::Context& context, const core::Record& record, const std::map<std::string, std::string>& mapping,
               const std::map<std::string, std::string>& names, bool addition) {
    // Every mapped profile is opened in its own data directory at the end.
    if (!addition)
        for (const std::string& id : record.mappedProfiles())
            if (!record.folderOf(id)) throw core::failure(core::ErrorCode::migrationError);
    if (context.reachedThroughLink(context.support) || context.reachedThroughLink(context.isolatedRoot))
        throw core::failure(core::ErrorCode::migrationError);
    if (addition) checkAddedStores(context.files(), mapping, context.chromeRoot, context.isolatedRoot, journalPath(context));
    else checkStores(context.files(), mapping, context.chromeRoot, context.isolatedRoot, journalPath(context));
    // The data directory each profile is moved to is the one its Chrome is opened on.
    for (const auto& [id, folder] : mapping) chrome::storeURL(context, id);
    core::Record named = record;
    named.addProfileNames(names);
    checkLaunchers(context, named);
}

// Brings Chrome back on `directory`, whatever became of the one before; the first failure is kept.
void attempt(std::exception_ptr& first, const std::function<void()>& open) {
    try {
        open();
    } catch (const std::exception&) {
        if (!first) first = std::current_exception();
    }
}

// The instances a restart quit on data directories that are neither the shared one nor a
// separated profile's come back on their own, each with its last session.
void reopenOtherDirectories(const core::Context& context, const core::Record& record, std::exception_ptr& first) {
    for (const std::string& directory : record.restartDirectories()) {
        if (directory == context.chromeRoot.string()) continue;
        bool separatedProfile = false;
        for (const std::string& id : record.mappedProfiles())
            separatedProfile = separatedProfile || directory == (context.isolatedRoot / id).string();
        if (!separatedProfile) attempt(first, [&] { chrome::openChromeOn(context, core::Path(directory)); });
    }
}

// After a failed move of `mapping`: the folders it had carried over go back (and with the last
// of them, the journal's step and "isolationMoving"), Chrome comes back on every data directory
// it had (the shared one, the own one of each profile that stayed moved, and any other it was
// quit on), and the panel hears that the restart is over. While the step stays in the journal,
// the record keeps "isolationMoving", so the next run resumes from it.
void reopenAfterFailedMove(const core::Context& context, core::Record& record, const std::string& token,
                           const std::map<std::string, std::string>& mapping, bool moved) {
    if (!moved) {
        try {
            if (undoStores(context.files(), mapping, context.chromeRoot, context.isolatedRoot, journalPath(context),
                           [&context] { return !chrome::chromeIsRunning(context); }))
                record.clearIsolationMoving();
        } catch (const std::exception&) {
            // What cannot be put back stays separated; its own instance is opened instead.
        }
    }
    std::exception_ptr ignored;
    for (const auto& [id, folder] : record.folders())
        if (context.files().exists(context.isolatedRoot / id / folder / chrome::kPreferences))
            attempt(ignored, [&] { chrome::openChromeOn(context, context.isolatedRoot / id, folder); });
    attempt(ignored, [&] {
        if (sharedProfilesRemain(context)) chrome::openChromeOn(context, context.chromeRoot);
    });
    reopenOtherDirectories(context, record, ignored);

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

// With Chrome closed on what `mapping` moves: the move, recorded as it goes, and the finish.
// Whatever fails, Chrome is reopened before the failure is passed on.
void moveAndFinish(const core::Context& context, core::Record& record, const std::string& token,
                   const std::map<std::string, std::string>& mapping, const std::map<std::string, std::string>& names,
                   bool addition) {
    bool moved = false;
    try {
        record.addProfileNames(names);
        record.setIsolationMoving();
        save(context, record);
        const auto isStopped = [&context] { return !chrome::chromeIsRunning(context); };
        if (addition) addStores(context.files(), mapping, context.chromeRoot, context.isolatedRoot, journalPath(context), isStopped);
        else isolateStores(context.files(), mapping, context.chromeRoot, context.isolatedRoot, journalPath(context), isStopped);
        moved = true;

        record.setSeparated();
        save(context, record);
    } catch (const std::exception&) {
        const std::exception_ptr failure = std::current_exception();
        // Only what a restart closed is reopened: a Chrome that was not running stays closed.
        if (record.restartId()) {
            try {
                // A move that completed is kept; one that stopped half-way is undone.
                reopenAfterFailedMove(context, record, token, mapping, moved);
            } catch (const std::exception&) {
                // What the user is told is why the separation stopped. Chrome still closed is
                // reopened by the next run, which finds it closed and resumes the move at once.
            }
        }
        std::rethrow_exception(failure);
    }
    finishIsolation(context, record, token);
}

// Everything refused early is refused before the panel is asked; then the restart is agreed
// and, once Chrome is closed, `mapping` moves. False while the panel or Chrome is not ready.
bool agreeAndMove(const core::Context& context, core::Record& record, const std::string& token,
                  const std::map<std::string, std::string>& mapping, const std::map<std::string, std::string>& names,
                  bool addition, bool interactive) {
    checkMove(context, record, mapping, names, addition);

    record.setMigrationRestart();
    save(context, record);
    if (!chrome::prepareChromeRestart(context, record, token)) {
        if (interactive) context.os.terminal.writeLine(std::string(core::messages::kSeparationPendingLine));
        return false;
    }

    moveAndFinish(context, record, token, mapping, names, addition);
    if (interactive) context.os.terminal.writeLine(std::string(core::messages::kSeparatedLine));
    return true;
}

}  // namespace

std::map<std::string, std::string> pendingAdditions(const core::Context& context, const core::Record& record) {
    platform::Files& files = context.files();
    const core::Path journal = journalPath(context);
    if (record.isolationMoving()) {
        // An addition under way is resumed as its journal step says, unless that step is done
        // (the move stopped before its step was recorded).
        const std::map<std::string, std::string> last = lastJournalStep(files, journal);
        if (!last.empty() && !storesMoved(files, last, context.chromeRoot, context.isolatedRoot)) return last;
    }
    const std::set<std::string> journaled = journaledProfiles(files, journal);
    std::map<std::string, std::string> pending;
    for (const auto& [id, folder] : record.folders())
        if (!journaled.contains(id) && waitsToMove(context, id, folder)) pending[id] = folder;
    return pending;
}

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
    const std::map<std::string, std::string> mapping = record.folders();
    const std::map<std::string, std::string> names =
        record.hasProfileNames() ? std::map<std::string, std::string>{} : profileNames(context, record, mapping);
    return agreeAndMove(context, record, token, mapping, names, /*addition=*/false, interactive);
}

bool prepareAddition(const core::Context& context, core::OperationScope& scope, core::Record& record, const std::string& token,
                     bool interactive) {
    const std::map<std::string, std::string> mapping = pendingAdditions(context, record);
    if (mapping.empty()) {
        // A move whose step is done (or was never recorded) is no move under way; a restart it
        // left is finished.
        if (record.isolationMoving()) {
            record.clearIsolationMoving();
            save(context, record);
        }
        if (record.migrationRestart()) finishIsolation(context, record, token);
        return true;
    }
    // The profiles to add live in the shared data directory: only its Chrome is quit, the
    // separated profiles' own instances go on. A move resumed after a profile of it had reached
    // its own data directory (and may have been opened there) concerns the whole browser.
    bool resumed = false;
    for (const auto& [id, folder] : mapping) resumed = resumed || context.files().exists(context.isolatedRoot / id / folder);
    if (resumed) scope.clear();
    else scope.set(std::nullopt, context.chromeRoot);

    // A restart of an earlier attempt that stopped before the move, whose Chrome runs again, is
    // over; the restart of an interrupted move must stay.
    if (record.restartRecorded() && chrome::chromeIsRunning(context) && !record.isolationMoving()) {
        if (const auto restartId = record.restartId()) panel::restartFinished(context, token, *restartId);
        record.clearRestart();
        save(context, record);
    }

    const std::map<std::string, std::string> names = profileNames(context, record, mapping);
    return agreeAndMove(context, record, token, mapping, names, /*addition=*/true, interactive);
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
    // the ones it cannot open; a profile that waits to be added has no data directory of its own
    // yet. Each profile is opened whatever became of the one before; the first failure is
    // passed on, and with it the restart stays recorded for the next run.
    const std::map<std::string, std::string> pending = pendingAdditions(context, record);
    std::exception_ptr launchFailure;
    for (const std::string& id : record.mappedProfiles()) {
        if (pending.contains(id)) continue;
        attempt(launchFailure, [&] { chrome::launchProfile(context, id, record, /*activateExisting=*/true); });
    }

    if (sharedProfilesRemain(context) && !sharedChromeRuns(context)) {
        // Profiles remain in the shared data directory; its Chrome comes back with them. The exit
        // status of "open" says nothing reliable about Chrome itself, so it is not examined.
        (void)context.os.children.run(context.systemPath(chrome::kOpenProgram),
                                      {"-n", "-a", chrome::kChromeOpenName, "--args",
                                       "--user-data-dir=" + context.chromeRoot.string(), "--restore-last-session"});
    }
    reopenOtherDirectories(context, record, launchFailure);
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
