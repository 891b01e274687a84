#include "sync/driver.hpp"

#include <exception>
#include <map>
#include <string>
#include <utility>

#include "chrome/restart.hpp"
#include "core/errors.hpp"
#include "core/messages.hpp"
#include "core/record.hpp"
#include "isolation/driver.hpp"
#include "sync/pass.hpp"
#include "sync/profile_sync.hpp"

namespace vorrel::sync {

namespace {

// A restart left recorded is finished on the profile whose Chrome was quit before anything else
// is worked on.
void reopenRecordedRestart(const core::Context& context, core::OperationScope& scope, core::Record& record,
                           const std::string& token) {
    const auto profile = record.restartProfile();
    if (!profile) throw core::failure(core::ErrorCode::reopenError);
    chrome::useProfile(scope, *profile);
    chrome::reopenChrome(context, record, token);
}

}  // namespace

void sync(core::Context& context, bool interactive) {
    Pass pass(context);
    core::LastRecord& records = pass.reads.record;
    core::Record record = records.read(context.files(), context.configURL);
    const auto token = record.token();
    if (!token) throw core::failure(core::ErrorCode::pairingError);

    bool prepared = false;
    if (record.isolationRequested() && !record.separated()) {
        if (!isolation::prepareIsolation(context, pass.scope, record, *token, interactive)) return;
        prepared = true;
    }

    if (!record.separated()) {
        chrome::useProfile(pass.scope, std::nullopt);
        // The preparation wrote the record; otherwise the record just read is the record.
        syncProfile(pass, interactive, std::nullopt,
                    prepared ? records.read(context.files(), context.configURL) : record);
        return;
    }

    // Profiles a later pairing added to this separated Mac are moved into data directories of
    // their own first; the separation's restart is theirs until they are.
    const bool adding = record.isolationMoving() || !isolation::pendingAdditions(context, record).empty();
    if (record.migrationRestart() && !adding) {
        isolation::finishIsolation(context, record, *token);
    } else if (record.restartRecorded() && !record.migrationRestart()) {
        reopenRecordedRestart(context, pass.scope, record, *token);
    }

    std::exception_ptr lastFailure;
    // An addition that waits or fails holds back only the profiles it adds.
    if (adding) {
        try {
            isolation::prepareAddition(context, pass.scope, record, *token, interactive);
        } catch (const std::exception&) {
            lastFailure = std::current_exception();
            if (interactive) context.os.terminal.writeLine(std::string(core::messages::kReviewLine));
        }
        chrome::useProfile(pass.scope, std::nullopt);
    }
    const std::map<std::string, std::string> waiting = adding ? isolation::pendingAdditions(context, record)
                                                              : std::map<std::string, std::string>{};
    // Launchers an earlier finish could not make do not hold the profiles back.
    try {
        isolation::retryLaunchers(context, record);
    } catch (const std::exception&) {
        lastFailure = std::current_exception();
    }
    for (const std::string& id : record.mappedProfiles()) {
        if (waiting.contains(id)) continue;
        const core::Record* fresh = &records.read(context.files(), context.configURL);
        // The separation's own restart is finished by the separation.
        const bool reopened = fresh->restartRecorded() && !fresh->migrationRestart();
        if (reopened) {
            core::Record changed = *fresh;
            reopenRecordedRestart(context, pass.scope, changed, *token);
        }

        bool failed = false;
        try {
            chrome::useProfile(pass.scope, id);
            // The reopening wrote the record; otherwise the record just read is the record.
            if (reopened) fresh = &records.read(context.files(), context.configURL);
            syncProfile(pass, interactive, id, *fresh);
        } catch (const std::exception&) {
            lastFailure = std::current_exception();
            failed = true;
        }
        if (failed && interactive) context.os.terminal.writeLine(std::string(core::messages::kReviewLine));
    }

    chrome::useProfile(pass.scope, std::nullopt);
    if (lastFailure) std::rethrow_exception(lastFailure);
}

}  // namespace vorrel::sync
