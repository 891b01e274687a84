#include "sync/profile_sync.hpp"

#include <exception>
#include <set>
#include <tuple>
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
// shared data directory all of them, except, with the record's `mapping`, those naming as a string a panel
// profile that is not mapped here: no Chrome profile of this Mac can take such an assignment,
// and it would fail the whole installation. Entries whose "profile_id" is missing or not a
// string stay, to be reported as received.
template <typename Entry>
std::vector<Entry> entriesHere(const std::vector<Entry>& entries, const std::optional<std::string>& profileId,
                               const core::Record* mapping) {
    std::vector<Entry> here;
    for (const Entry& entry : entries) {
        const std::optional<std::string>& id = entry.profileId;
        const bool taken = profileId ? id == *profileId : (!id || mapping == nullptr || mapping->maps(*id));
        if (taken) here.push_back(entry);
    }
    return here;
}

// The assignments of this pass with each one listed once: an assignment the plan lists twice
// is one installation and one report, not two that stand in each other's way. Members are
// compared as received; a missing one is taken as null.
std::vector<panel::Assignment> distinctAssignments(const std::vector<panel::Assignment>& entries,
                                                   const std::optional<std::string>& profileId,
                                                   const core::Record* mapping) {
    std::vector<panel::Assignment> here = entriesHere(entries, profileId, mapping);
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

// Once Chrome may have been quit, every way out of the pass goes through here. A restart left
// recorded is finished by the next pass, so a failure to reopen must not hide the outcome of the
// work itself.
void closingStep(const core::Context& context, core::Record& record, const std::string& token, bool interactive) {
    try {
        record = core::Record::read(context.files(), context.configURL);
    } catch (const std::exception&) {
        // The copy in memory is the one the last step saved, or tried to.
    }
    try {
        chrome::reopenChrome(context, record, token);
    } catch (const std::exception&) {
        if (interactive) context.os.terminal.writeLine(std::string(core::messages::kReopenPendingLine));
    }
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
    if (record.restartRecorded()) {
        changed = record;
        chrome::reopenChrome(context, *changed, *token);
    }
    const core::Record& current = changed ? *changed : record;

    const panel::Plan& plan = panel::fetchPlan(context, *token, pass.plans);
    const std::vector<panel::Assignment> assignmentsHere = distinctAssignments(plan.assignments, profileId, &current);
    const std::vector<panel::Release> releasesHere = entriesHere(plan.releases, profileId, nullptr);

    // Process-wide and never switched back: every later keychain call of a background run
    // fails instead of showing a dialog nobody is there to answer.
    if (!interactive) context.os.keychain.setUserInteractionAllowed(false);

    const std::vector<panel::Assignment> pending = pendingAssignments(assignmentsHere, current, keychain::fingerprints(context, pass.reads));

    if (pending.empty() && releasesHere.empty()) {
        for (const panel::Assignment& assignment : assignmentsHere)
            report(context, assignment, *token, "installed", "installed_verified");
        keychain::attemptPreauthorization(context, pass.reads, assignmentsHere, interactive);
        return;
    }

    // The mapping as the pass found it: the steps below change the record.
    const std::map<std::string, std::string> folders = current.folders();
    core::Record config = changed ? std::move(*changed) : record;

    if (chrome::chromeIsRunning(context)) {
        for (const panel::Assignment& assignment : pending) report(context, assignment, *token, "pending_mac", "waiting_chrome");
        if (!chrome::prepareChromeRestart(context, config, *token)) {
            if (interactive) context.os.terminal.writeLine(std::string(core::messages::kWaitingLine));
            return;
        }
    }

    try {
        keychain::releaseCertificates(context, releasesHere, config, *token, plan.assignments);
    } catch (const std::exception&) {
        closingStep(context, config, *token, interactive);
        throw;
    }

    if (!pending.empty()) {
        const TransactionInput input{*token, interactive, folders, plan.assignments, assignmentsHere, pending};
        try {
            installPending(context, pass.reads, config, input);
        } catch (const std::exception&) {
            closingStep(context, config, *token, interactive);
            throw;
        }
    }
    closingStep(context, config, *token, interactive);
}

}  // namespace vorrel::sync
