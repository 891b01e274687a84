#include "sync/driver.hpp"

#include <algorithm>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "chrome/restart.hpp"
#include "core/errors.hpp"
#include "core/messages.hpp"
#include "core/record.hpp"
#include "isolation/driver.hpp"
#include "sync/profile_sync.hpp"

namespace vorrel::sync {

namespace {

// The operation scope and the pass's time belong to one pass: however the pass ends, the next
// command (or the rest of "setup") starts with every Chrome instance in scope again and no
// deadline of this pass.
class ScopeReset {
public:
    explicit ScopeReset(core::Context& context) : scope(context), context_(context) {
        context_.passDeadline = context_.os.clock.now() + context_.limits.passTime;
    }
    ~ScopeReset() { context_.passDeadline.reset(); }
    ScopeReset(const ScopeReset&) = delete;
    ScopeReset& operator=(const ScopeReset&) = delete;

    core::OperationScope scope;  // cleared when the pass ends

private:
    core::Context& context_;
};

// A restart left recorded is finished on the profile whose Chrome was quit before anything else
// is worked on.
void reopenRecordedRestart(core::Context& context, core::OperationScope& scope, core::Record& record,
                           const std::string& token) {
    const auto profile = record.restartProfile();
    if (!profile) throw core::failure(core::ErrorCode::reopenError);
    chrome::useProfile(scope, *profile);
    chrome::reopenChrome(context, record, token);
}

}  // namespace

void sync(core::Context& context, bool interactive) {
    // What this pass reads more than once; gone with the pass.
    core::PassReads reads;
    panel::LastPlan plans;
    core::Record record = reads.record.read(context.files(), context.configURL);
    const auto token = record.token();
    if (!token) throw core::failure(core::ErrorCode::pairingError);
    ScopeReset scopeReset(context);

    bool prepared = false;
    if (record.isolationRequested() && !record.separated()) {
        if (!isolation::prepareIsolation(context, scopeReset.scope, record, *token, interactive)) return;
        prepared = true;
    }

    if (!record.separated()) {
        chrome::useProfile(scopeReset.scope, std::nullopt);
        // The preparation wrote the record; otherwise the record just read is the record.
        syncProfile(context, reads, plans, interactive, std::nullopt,
                    prepared ? reads.record.read(context.files(), context.configURL) : record);
        return;
    }

    if (record.migrationRestart()) {
        isolation::finishIsolation(context, record, *token);
    } else if (record.restartRecorded()) {
        reopenRecordedRestart(context, scopeReset.scope, record, *token);
    }

    std::exception_ptr lastFailure;
    // Launchers an earlier finish could not make do not hold the profiles back.
    try {
        isolation::retryLaunchers(context, record);
    } catch (const std::exception&) {
        lastFailure = std::current_exception();
    }
    for (const std::string& id : record.mappedProfiles()) {
        const core::Record* fresh = &reads.record.read(context.files(), context.configURL);
        const bool reopened = fresh->restartRecorded();
        if (reopened) {
            core::Record changed = *fresh;
            reopenRecordedRestart(context, scopeReset.scope, changed, *token);
        }

        bool failed = false;
        try {
            chrome::useProfile(scopeReset.scope, id);
            // The reopening wrote the record; otherwise the record just read is the record.
            if (reopened) fresh = &reads.record.read(context.files(), context.configURL);
            syncProfile(context, reads, plans, interactive, id, *fresh);
        } catch (const std::exception&) {
            lastFailure = std::current_exception();
            failed = true;
        }
        if (failed && interactive) context.os.terminal.writeLine(std::string(core::messages::kReviewLine));
    }

    chrome::useProfile(scopeReset.scope, std::nullopt);
    if (lastFailure) std::rethrow_exception(lastFailure);
}

}  // namespace vorrel::sync
