#include "sync/profile_sync.hpp"

#include <exception>
#include <map>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include "chrome/process_detection.hpp"
#include "chrome/restart.hpp"
#include "core/errors.hpp"
#include "core/messages.hpp"
#include "core/record.hpp"
#include "keychain/identities.hpp"
#include "keychain/preauthorization.hpp"
#include "keychain/release.hpp"
#include "panel/endpoints.hpp"
#include "sync/bookkeeping.hpp"
#include "sync/transaction.hpp"

namespace vorrel::sync {

namespace {

using core::Json;

// The plan entries of this pass: for a separated profile those naming it (as a string); for the
// shared data directory all of them.
template <typename Entry>
std::vector<Entry> entriesHere(const std::vector<Entry>& entries, const std::optional<std::string>& profileId) {
    if (!profileId) return entries;
    std::vector<Entry> here;
    for (const Entry& entry : entries)
        if (entry.profileId == *profileId) here.push_back(entry);
    return here;
}

// The assignments of this pass with each one listed once: an assignment the plan lists twice
// is one installation and one report, not two that stand in each other's way. Members are
// compared as received; a missing one is taken as null.
std::vector<panel::Assignment> distinctAssignments(const std::vector<panel::Assignment>& entries,
                                                   const std::optional<std::string>& profileId) {
    std::vector<panel::Assignment> here = entriesHere(entries, profileId);
    if (here.size() < 2) return here;
    std::set<std::tuple<Json, Json, Json>> seen;
    std::vector<panel::Assignment> distinct;
    for (panel::Assignment& entry : here)
        if (seen.emplace(entry.profileIdValue.value_or(Json()), entry.certificateIdValue.value_or(Json()),
                         entry.fingerprintValue.value_or(Json()))
                .second)
            distinct.push_back(std::move(entry));
    return distinct;
}

// The assignments of the pass split into those an installation can stand for and those it never
// can: an assignment whose panel profile names no Chrome profile folder here (not mapped, or no
// id at all), and every assignment of a folder that the plan gives more than one certificate.
// One folder holds one rule per gateway: of two certificates, the second rule would overwrite the
// first, and the record would call both installed while one rule stands (and, for one panel
// profile, the two would take turns pass after pass). The refused ones are the panel's to
// resolve; they hold back none of the others.
struct SortedAssignments {
    std::vector<panel::Assignment> served;
    std::vector<panel::Assignment> refused;
};

SortedAssignments sortOut(std::vector<panel::Assignment> assignments, const core::Record& record) {
    std::vector<std::optional<std::string>> folders;
    folders.reserve(assignments.size());
    std::map<std::string, std::set<std::pair<Json, Json>>> certificates;  // of each folder, as received
    for (const panel::Assignment& assignment : assignments) {
        folders.push_back(assignment.profileId ? record.folderOf(*assignment.profileId) : std::nullopt);
        if (folders.back())
            certificates[*folders.back()].emplace(assignment.certificateIdValue.value_or(Json()),
                                                  assignment.fingerprintValue.value_or(Json()));
    }
    SortedAssignments sorted;
    for (std::size_t i = 0; i < assignments.size(); ++i) {
        const bool refused = !folders[i] || certificates.at(*folders[i]).size() > 1;
        (refused ? sorted.refused : sorted.served).push_back(std::move(assignments[i]));
    }
    return sorted;
}

void send(const core::Context& context, const std::string& token, std::vector<StatusReport>& reports) {
    for (const StatusReport& sent : reports) report(context, sent.assignment, token, sent.state, sent.code);
    reports.clear();
}

// Once Chrome may have been quit, every way out of the pass goes through here. A restart left
// recorded is finished by the next pass, so a failure to reopen must not hide the outcome of the
// work itself. The installation's reports go to the panel while Chrome starts again (before the
// panel hears that the restart is finished), or once the reopening is over when nothing is started.
void closingStep(const core::Context& context, core::Record& record, const std::string& token, bool interactive,
                 std::vector<StatusReport>& reports) {
    const auto sendReports = [&] { send(context, token, reports); };
    try {
        record = core::Record::read(context.files(), context.configURL);
    } catch (const std::exception&) {
        // The copy in memory is the one the last step saved, or tried to.
    }
    try {
        chrome::reopenChrome(context, record, token, sendReports);
    } catch (const std::exception&) {
        if (interactive) context.os.terminal.writeLine(std::string(core::messages::kReopenPendingLine));
    }
    sendReports();
}

}  // namespace

void syncProfile(Pass& pass, bool interactive, const std::optional<std::string>& profileId,
                 const core::Record& record) {
    const core::Context& context = pass.context;
    // `record` may live in the pass's reads until the record is read again (the preauthorization does);
    // everything taken from it before that is copied.
    const auto token = record.token();
    if (!token) throw core::failure(core::ErrorCode::pairingError);

    // The pass reads the record as it was read; the copy it changes is made only once there is
    // something to change (most passes have nothing).
    std::optional<core::Record> changed;
    if (record.restartRecorded() || !record.askedQuits().empty()) {
        changed = record;
        chrome::reopenChrome(context, *changed, *token);
    }
    const core::Record& current = changed ? *changed : record;

    // A profile's pass begins only within the pass's time; once begun, it runs to its end.
    panel::checkPassTime(context);
    const panel::Plan& plan = panel::fetchPlan(context, *token, pass.plans);
    const std::vector<panel::Assignment> assignmentsHere = distinctAssignments(plan.assignments, profileId);
    const std::vector<panel::Release> releasesHere = entriesHere(plan.releases, profileId);
    const SortedAssignments sorted = sortOut(assignmentsHere, current);
    const std::vector<panel::Assignment>& served = sorted.served;
    const std::vector<panel::Assignment>& refused = sorted.refused;
    // Reported on every pass, whatever becomes of the others, until the plan changes.
    for (const panel::Assignment& assignment : refused) report(context, assignment, *token, "error", "profile_error");

    // Process-wide and never switched back: every later keychain call of a background run
    // fails instead of showing a dialog nobody is there to answer.
    if (!interactive) context.os.keychain.setUserInteractionAllowed(false);

    const std::vector<panel::Assignment> pending = pendingAssignments(served, current, keychain::fingerprints(context, pass.reads));

    const auto serve = [&] {
        if (pending.empty() && releasesHere.empty()) {
            for (const panel::Assignment& assignment : served)
                report(context, assignment, *token, "installed", "installed_verified");
            keychain::attemptPreauthorization(context, pass.reads, assignmentsHere, interactive);
            return;
        }

        // The mapping as the pass found it: the steps below change the record.
        const std::map<std::string, std::string> folders = current.folders();
        core::Record config = changed ? std::move(*changed) : record;

        std::vector<StatusReport> reports;  // the installation's, sent as Chrome starts again
        const TransactionInput input{*token, interactive, folders, plan.assignments, assignmentsHere, pending, &reports};
        std::optional<PreparedInstallation> prepared;
        if (chrome::chromeIsRunning(context)) {
            for (const panel::Assignment& assignment : pending)
                report(context, assignment, *token, "pending_mac", "waiting_chrome");
            // What the installation needs that changes nothing (its bundles, Chrome's code
            // identity, each file in the form this macOS reads) is made once the panel agrees,
            // while Chrome still runs, so that none of it falls in the time Chrome is closed.
            // When that fails, Chrome is not closed for an installation that cannot happen,
            // unless releases wait for it: the installation then fails as it would have after
            // the quit.
            bool heldBack = false;
            const auto beforeQuit = [&] {
                if (pending.empty()) return true;
                prepared = prepareInstallation(context, input);
                heldBack = prepared->failure && releasesHere.empty();
                return !heldBack;
            };
            if (!chrome::prepareChromeRestart(context, config, *token, beforeQuit)) {
                // Reported and passed on as a failure of the installation.
                if (heldBack) {
                    try {
                        installPending(context, pass.reads, config, input, std::move(*prepared));
                    } catch (const std::exception&) {
                        send(context, *token, reports);
                        throw;
                    }
                }
                if (interactive) context.os.terminal.writeLine(std::string(core::messages::kWaitingLine));
                return;
            }
        }

        try {
            keychain::releaseCertificates(context, releasesHere, config, *token, plan.assignments);
        } catch (const std::exception&) {
            closingStep(context, config, *token, interactive, reports);
            throw;
        }

        if (!pending.empty()) {
            try {
                installPending(context, pass.reads, config, input,
                               prepared ? std::move(*prepared) : prepareInstallation(context, input));
            } catch (const std::exception&) {
                closingStep(context, config, *token, interactive, reports);
                throw;
            }
        }
        closingStep(context, config, *token, interactive, reports);
    };
    serve();
    if (!refused.empty()) throw core::failure(core::ErrorCode::profileError);
}

}  // namespace vorrel::sync
