#include "sync/transaction.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <vector>

#include "chrome/auto_select_rules.hpp"
#include "chrome/chrome_component.hpp"
#include "chrome/preferences.hpp"
#include "chrome/process_detection.hpp"
#include "core/errors.hpp"
#include "core/messages.hpp"
#include "core/record.hpp"
#include "keychain/identities.hpp"
#include "keychain/import.hpp"
#include "keychain/preauthorization.hpp"
#include "keychain/release.hpp"
#include "panel/endpoints.hpp"
#include "sync/bookkeeping.hpp"

namespace vorrel::sync {

namespace {

using core::Json;

struct StagedWrite {
    core::Path file;
    std::string oldBytes;
    std::string newBytes;
};

// Everything the transaction did that its failure path may have to undo or keep.
struct Progress {
    std::set<std::string> owned;
    std::vector<keychain::Identity> removed;
    // Retired certificates that were no longer in the keychain: an earlier pass deleted them and
    // did not live to record it.
    std::set<std::string> alreadyGone;
    std::vector<StagedWrite> staged;
    // Folders whose rule that stood before was too large to record.
    std::set<std::string> rulesNotKept;
};

// A rule of Chrome's is a few hundred bytes. One far larger came from elsewhere; copied into the
// record it would grow the record past what it can be read with, and every later pass would fail.
constexpr std::size_t kMaxPreviousRuleBytes = 64u * 1024u;

// The string values of one member of the assignments, as a set.
std::set<std::string> stringMembers(const std::vector<panel::Assignment>& assignments,
                                    std::optional<std::string> panel::Assignment::*member) {
    std::set<std::string> values;
    for (const panel::Assignment& assignment : assignments)
        if (const auto& value = assignment.*member) values.insert(*value);
    return values;
}

// Every pending assignment names a mapped profile with a usable "Preferences": checked for all
// of them before the first bundle is fetched.
void checkTargets(const core::Context& context, const TransactionInput& input) {
    for (const panel::Assignment& assignment : input.pending) {
        if (!assignment.profileId || !assignment.certificateId) throw core::failure(core::ErrorCode::profileError);
        const auto folder = input.folders.find(*assignment.profileId);
        if (folder == input.folders.end()) throw core::failure(core::ErrorCode::profileError);
        chrome::preferenceURL(context, folder->second);
    }
}

// The bundle of one pending assignment, checked against it. Its pass phrase and file are
// Secrets: they are wiped whatever way the bundle goes.
panel::Bundle fetchBundle(const core::Context& context, const TransactionInput& input, const panel::Assignment& assignment) {
    panel::Bundle bundle = panel::fetchBundle(context, input.token, *assignment.profileId, *assignment.certificateId);
    if (bundle.id != assignment.certificateId || bundle.fingerprint != assignment.fingerprint)
        throw core::failure(core::ErrorCode::planChanged);
    return bundle;
}

std::size_t heldBytes(const panel::Bundle& bundle) {
    std::size_t bytes = 0;
    for (const std::optional<std::string>* text : {&bundle.id, &bundle.fingerprint, &bundle.subjectCN, &bundle.issuerCN})
        if (*text) bytes += (*text)->size();
    for (const std::optional<core::Secret>* secret : {&bundle.password, &bundle.pkcs12})
        if (*secret) bytes += (*secret)->size();
    return bytes;
}

// Every bundle of the transaction, each checked against its assignment, before anything is
// imported: a bundle that fails its check then leaves the keychain as it was. The answers' bytes
// go as each is read; what is held is what the imports need, within kMaxTransactionBundleBytes.
std::vector<panel::Bundle> fetchBundles(const core::Context& context, const TransactionInput& input) {
    std::vector<panel::Bundle> bundles;
    bundles.reserve(input.pending.size());
    std::size_t held = 0;
    for (const panel::Assignment& assignment : input.pending) {
        bundles.push_back(fetchBundle(context, input, assignment));
        held += heldBytes(bundles.back());
        if (held > kMaxTransactionBundleBytes) throw core::failure(core::ErrorCode::answerTooLarge);
    }
    return bundles;
}

void retire(const core::Context& context, const TransactionInput& input, const std::map<std::string, std::string>& old,
            Progress& progress) {
    const std::set<std::string> desired = stringMembers(input.planAssignments, &panel::Assignment::fingerprint);
    const std::set<std::string> changing = stringMembers(input.pending, &panel::Assignment::profileId);
    std::set<std::string> retired = keychain::retirementCandidates(progress.owned, old, changing, desired);
    // The agent's own certificates that no profile has installed and the plan does not assign:
    // what a failed transaction imported before it stopped. No profile's change would ever name
    // them, and one left in the keychain would stand beside a later certificate of the same
    // subject name and make every installation of it fail.
    retired.merge(keychain::orphanedCertificates(progress.owned, old, desired));
    progress.alreadyGone = retired;
    for (const keychain::Identity& entry : keychain::identities(context)) {
        if (!retired.contains(entry.fingerprint)) continue;
        progress.alreadyGone.erase(entry.fingerprint);
        if (chrome::chromeIsRunning(context)) throw core::failure(core::ErrorCode::profileError);
        if (context.os.keychain.deleteCertificate(entry.certificate) != platform::kStatusSuccess)
            throw core::failure(core::ErrorCode::keychainError);
        progress.removed.push_back(entry);
    }
}

// Chrome chooses by subject name: the rule is only sound when the keychain holds the assigned
// certificate and no other certificate of that subject.
void checkKeychain(const std::vector<keychain::Identity>& inventory, const std::string& subject,
                   const std::string& fingerprint) {
    bool found = false;
    for (const keychain::Identity& entry : inventory) {
        if (entry.fingerprint == fingerprint) found = true;
        if (entry.commonName == subject && entry.fingerprint != fingerprint) throw core::failure(core::ErrorCode::certificateError);
    }
    if (!found) throw core::failure(core::ErrorCode::certificateError);
}

void prepareRules(const core::Context& context, const TransactionInput& input, const std::vector<panel::Bundle>& bundles,
                  Progress& progress) {
    const std::vector<keychain::Identity> inventory = keychain::identities(context);
    for (std::size_t i = 0; i < bundles.size(); ++i) {
        const std::optional<std::string>& subject = bundles[i].subjectCN;
        const std::optional<std::string>& issuer = bundles[i].issuerCN;
        const std::optional<std::string>& fingerprint = bundles[i].fingerprint;
        if (!subject || !issuer || !fingerprint) throw core::failure(core::ErrorCode::certificateError);
        checkKeychain(inventory, *subject, *fingerprint);

        const std::string& profileId = input.pending.at(i).profileId.value();
        const core::Path file = chrome::preferenceURL(context, input.folders.at(profileId));
        // Panel profiles that share one Chrome profile folder and one certificate share one
        // staged write of the file: two writes from the same bytes read would stand in each
        // other's way for good. Should their bundles name the certificate differently, the
        // second rule would replace the first, and an installation reported for the first
        // would not stand: the transaction fails instead.
        const auto earlier = std::find_if(progress.staged.begin(), progress.staged.end(),
                                          [&](const StagedWrite& write) { return write.file == file; });
        if (earlier != progress.staged.end()) {
            const Json updated = chrome::preferences(context, core::parseJson(earlier->newBytes), *subject, *issuer);
            if (core::serialize(updated) != earlier->newBytes) throw core::failure(core::ErrorCode::profileError);
            continue;
        }
        std::string oldBytes = context.files().read(file, chrome::kMaxPreferencesBytes);
        const Json updated = chrome::preferences(context, core::object(core::parseJson(oldBytes)), *subject, *issuer);
        progress.staged.push_back({file, std::move(oldBytes), core::serialize(updated)});
    }
}

void confirmPlan(const core::Context& context, const TransactionInput& input) {
    panel::LastPlan plans;
    const std::vector<panel::Assignment>& current = panel::fetchPlan(context, input.token, plans).assignments;
    for (const panel::Assignment& assignment : input.pending) {
        bool unchanged = false;
        for (const panel::Assignment& candidate : current) {
            if (candidate.profileId == assignment.profileId && candidate.certificateId == assignment.certificateId &&
                candidate.fingerprint == assignment.fingerprint) {
                unchanged = true;
                break;
            }
        }
        if (!unchanged) throw core::failure(core::ErrorCode::planChanged);
    }
}

void writePreferences(const core::Context& context, const Progress& progress) {
    for (const StagedWrite& write : progress.staged) {
        // Both checks right before the write: Chrome outside the run lock may have started or
        // saved the file since the rules were prepared, and its content wins.
        if (chrome::rewriteIfUnchanged(context, write.file, write.oldBytes, write.newBytes) != chrome::Rewrite::written)
            throw core::failure(core::ErrorCode::profileError);
    }
}

// The rules that stood before the agent's first change of each profile, recorded once and
// never replaced, so that a release can put them back.
void recordPreviousRules(const core::Context& context, Progress& progress, core::Record& record) {
    for (const StagedWrite& write : progress.staged) {
        const std::string folder = write.file.parent_path().filename().string();
        const chrome::Preferences before = chrome::Preferences::parse(write.oldBytes);
        const Json& oldRules = before.rules();
        // A rule too large to keep is recorded as none: a release then takes the agent's rule
        // away and puts nothing back.
        const auto kept = [&](const Json* rule) {
            if (rule == nullptr) return Json(nullptr);
            if (core::serialize(*rule).size() <= kMaxPreviousRuleBytes) return *rule;
            progress.rulesNotKept.insert(folder);
            return Json(nullptr);
        };
        if (!record.hasPreviousRule(folder)) record.setPreviousRule(folder, kept(core::member(oldRules, context.originRule)));
        // A profile configured when only the first pattern was written keeps, for that pattern,
        // the rule recorded back then, not the agent's own rule now in the file.
        Json perOrigin = record.previousOriginRules(folder);
        for (const std::string& pattern : context.originRules) {
            if (perOrigin.contains(pattern)) continue;
            if (pattern == context.originRule) {
                perOrigin[pattern] = record.previousRule(folder);
            } else {
                perOrigin[pattern] = kept(core::member(oldRules, pattern));
            }
        }
        record.setPreviousOriginRules(folder, std::move(perOrigin));
    }
}

// The rules that stood before are saved before the first preference write: a pass that ends
// between the writes and the record would otherwise leave the agent's own rule in the file,
// and the next pass would record that rule as the one to bring back at a release.
void recordRulesBeforeWriting(const core::Context& context, core::Record& record, Progress& progress) {
    core::Record updated = record;
    recordPreviousRules(context, progress, updated);
    if (updated == record) return;
    record = std::move(updated);
    record.write(context.files(), context.configURL);
}

// The record with the installation in it; `record` itself stays as it was until it is saved.
// The rules that stood before are in it already.
core::Record installedRecord(const core::Context& context, const core::Record& record, const TransactionInput& input,
                             const Progress& progress) {
    core::Record installed = record;
    for (const panel::Assignment& assignment : input.pending)
        installed.setInstallation(assignment.profileId.value(), assignment.certificateId.value(), assignment.fingerprint,
                                  context.ruleRevision);

    std::set<std::string> owned = progress.owned;
    for (const keychain::Identity& entry : progress.removed) owned.erase(entry.fingerprint);
    for (const std::string& fingerprint : progress.alreadyGone) owned.erase(fingerprint);
    installed.setOwnedCertificates(owned);
    return installed;
}

// The record names a certificate as the agent's own before the import that brings it in. A
// process that dies right after an import, or whose later record writes fail, would otherwise
// leave a certificate in the keychain that nothing marks as the agent's, and the next pass would
// take it for one the user installed and never retire it. A name recorded for an import that
// then does not happen is harmless: only certificates in the keychain are ever deleted, and the
// failure path writes the list of the imports that did happen.
//
// Once every bundle has come and matched its assignment, the names of all of them are recorded
// in one write.
void recordIntendedImports(const core::Context& context, core::Record& record, const std::vector<panel::Assignment>& assignments,
                           const Progress& progress) {
    std::set<std::string> present;
    for (const keychain::Identity& entry : keychain::identities(context)) present.insert(entry.fingerprint);
    std::set<std::string> intended = progress.owned;
    for (const panel::Assignment& assignment : assignments)
        if (const auto& fingerprint = assignment.fingerprint; fingerprint && !present.contains(*fingerprint))
            intended.insert(*fingerprint);
    if (intended == progress.owned) return;
    record.setOwnedCertificates(intended);
    record.write(context.files(), context.configURL);
}

void reportPending(const core::Context& context, const TransactionInput& input, const std::string& state,
                   const std::string& code) {
    for (const panel::Assignment& assignment : input.pending) {
        if (input.reportsLater) {
            input.reportsLater->push_back({assignment, state, code});
        } else {
            report(context, assignment, input.token, state, code);
        }
    }
}

std::string reportedCode(const std::exception_ptr& error) {
    using core::ErrorCode;
    const ErrorCode code = core::codeOf(error);
    if (code == ErrorCode::keychainError || code == ErrorCode::certificateError || code == ErrorCode::planChanged)
        return core::wireText(code);
    return core::wireText(ErrorCode::profileError);
}

// Undoes what can be undone. Every step here may itself meet a failure; those are dropped so
// that the original failure is the one reported and passed on. Only ordinary failures are
// dropped: anything that is not an exception of the agent or the library goes through.
void rollBack(const core::Context& context, core::Record& record, const TransactionInput& input, const Progress& progress,
              const std::string& code) {
    for (auto write = progress.staged.rbegin(); write != progress.staged.rend(); ++write) {
        try {
            // A file that no longer holds exactly the agent's bytes was never written or has
            // been changed since by someone else; either way it is left as it is, as it is while
            // Chrome runs.
            (void)chrome::rewriteIfUnchanged(context, write->file, write->newBytes, write->oldBytes);
        } catch (const std::exception&) {
        }
    }
    for (const keychain::Identity& entry : progress.removed) (void)context.os.keychain.addCertificate(entry.certificate);

    // The imports stay in the keychain and stay the agent's own, so that a later retirement
    // can still remove them.
    record.setOwnedCertificates(progress.owned);
    try {
        record.write(context.files(), context.configURL);
    } catch (const std::exception&) {
    }

    reportPending(context, input, "error", code);
}

}  // namespace

PreparedInstallation prepareInstallation(const core::Context& context, const TransactionInput& input) {
    PreparedInstallation prepared;
    try {
        checkTargets(context, input);
        prepared.bundles = fetchBundles(context, input);
        prepared.chrome = keychain::ChromeCheck::now(context);
        for (panel::Bundle& bundle : prepared.bundles) {
            prepared.imports.push_back(keychain::prepareImport(context, bundle, *prepared.chrome));
            // The form the keychain reads stands in for the file: the file is held once.
            if (prepared.imports.back().legacy) bundle.pkcs12.reset();
        }
    } catch (const std::exception&) {
        prepared.failure = std::current_exception();
    }
    return prepared;
}

void installPending(const core::Context& context, core::PassReads& reads, core::Record& record, const TransactionInput& input) {
    installPending(context, reads, record, input, prepareInstallation(context, input));
}

void installPending(const core::Context& context, core::PassReads& reads, core::Record& record, const TransactionInput& input,
                    PreparedInstallation prepared) {
    Progress progress;
    progress.owned = record.ownedCertificates();
    const std::map<std::string, std::string> old = record.profileFingerprints();
    std::vector<panel::Bundle>& bundles = prepared.bundles;

    try {
        if (prepared.failure) std::rethrow_exception(prepared.failure);
        recordIntendedImports(context, record, input.pending, progress);
        for (std::size_t i = 0; i < bundles.size(); ++i) {
            panel::Bundle& bundle = bundles[i];
            if (keychain::importIdentity(context, bundle, prepared.imports[i]) && bundle.fingerprint)
                progress.owned.insert(*bundle.fingerprint);
            // Only the names are needed from here on; the pass phrase and the file are wiped.
            bundle.password.reset();
            bundle.pkcs12.reset();
            prepared.imports[i].legacy.reset();
        }
        retire(context, input, old, progress);
        prepareRules(context, input, bundles, progress);
        confirmPlan(context, input);
        recordRulesBeforeWriting(context, record, progress);
        writePreferences(context, progress);

        core::Record installed = installedRecord(context, record, input, progress);
        installed.write(context.files(), context.configURL);
        record = std::move(installed);
    } catch (const std::exception&) {
        rollBack(context, record, input, progress, reportedCode(std::current_exception()));
        throw;
    }

    reportPending(context, input, "installed", "installed_verified");
    keychain::attemptPreauthorization(context, reads, input.assignmentsHere, input.interactive,
                                       prepared.chrome ? &*prepared.chrome : nullptr);
    if (input.interactive) {
        for (const std::string& folder : progress.rulesNotKept) context.os.terminal.writeLine(core::messages::previousRuleNotKeptLine(folder));
        context.os.terminal.writeLine(std::string(core::messages::kCertificatesInstalledLine));
    }
}

}  // namespace vorrel::sync
