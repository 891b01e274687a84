#include "keychain/release.hpp"

#include <optional>

#include "chrome/auto_select_rules.hpp"
#include "chrome/chrome_component.hpp"
#include "chrome/preferences.hpp"
#include "chrome/process_detection.hpp"
#include "core/errors.hpp"
#include "core/record.hpp"
#include "keychain/identities.hpp"
#include "panel/endpoints.hpp"

namespace vorrel::keychain {

namespace {

using core::Json;

// The common name under `key` of a rule filter ("SUBJECT" or "ISSUER"); a level of another
// shape reads as no name.
std::optional<std::string> filterName(const Json& filter, const std::string& key) {
    return core::stringMember(core::objectMember(filter, key), "CN");
}

// The agent writes exactly one filter naming the certificate's subject and issuer; any other
// shape was written by someone else and is left alone.
bool isRuleFor(const Json& rule, const std::optional<std::string>& subject, const std::optional<std::string>& issuer) {
    const Json filters = core::listMember(core::objectMember(rule, "setting"), "filters");
    if (filters.size() != 1) return false;
    return filterName(filters[0], "SUBJECT") == subject && filterName(filters[0], "ISSUER") == issuer;
}

bool listed(const std::vector<Identity>& inventory, const std::string& fingerprint) {
    for (const Identity& entry : inventory)
        if (entry.fingerprint == fingerprint) return true;
    return false;
}

void deleteReleased(const core::Context& context, const core::Record& record, const std::string& fingerprint) {
    const std::vector<Identity> inventory = identities(context);
    if (listed(inventory, fingerprint)) {
        // Only certificates the agent imported itself may leave; the user's own stay.
        if (!record.ownedCertificates().contains(fingerprint)) throw core::failure(core::ErrorCode::certificateError);
        for (const Identity& entry : inventory) {
            if (entry.fingerprint != fingerprint) continue;
            const int status = context.os.keychain.deleteCertificate(entry.certificate);
            if (status != platform::kStatusSuccess && status != platform::kStatusItemNotFound)
                throw core::failure(core::ErrorCode::keychainError);
        }
    }
    if (listed(identities(context), fingerprint)) throw core::failure(core::ErrorCode::keychainError);
}

void restoreRules(const core::Context& context, const core::Record& record, const std::string& folder,
                  const panel::Release& entry) {
    platform::Files& files = context.files();
    // A profile whose Preferences, or whole folder, is gone holds no rule to take back: the
    // release goes on without it rather than stall on it for good. A folder name of another
    // form or a path through a symbolic link is still refused.
    const std::optional<core::Path> found = chrome::existingPreferenceURL(context, folder);
    if (!found) return;
    const core::Path& file = *found;
    const std::string read = files.read(file, chrome::kMaxPreferencesBytes);
    chrome::Preferences document = chrome::Preferences::parse(read);
    Json& rules = document.rules();
    const Json previous = record.previousOriginRules(folder);

    for (const std::string& pattern : context.originRules) {
        const Json* rule = core::member(rules, pattern);
        if (rule == nullptr || !isRuleFor(*rule, entry.subjectCN, entry.issuerCN)) continue;
        const Json* before = core::member(previous, pattern);
        if (before != nullptr && !before->is_null()) rules[pattern] = *before;
        else rules.erase(pattern);
    }

    // Chrome keeps its preferences in memory and writes them back on its own; a file it may
    // touch, or has touched since it was read, is never overwritten.
    if (chrome::rewriteIfUnchanged(context, file, read, document.serialize()) != chrome::Rewrite::written)
        throw core::failure(core::ErrorCode::profileError);
}

// Whether a profile other than `profileId` needs the certificate: the plan assigns it there.
// The record's installations elsewhere do not count: one the plan no longer names is that
// profile's to retire, and two releases of one certificate each keeping it for the other's
// record would leave it in the keychain for good.
bool neededElsewhere(const std::vector<panel::Assignment>& assignments, const std::string& profileId,
                     const std::string& fingerprint) {
    for (const panel::Assignment& assignment : assignments)
        if (assignment.fingerprint == fingerprint && assignment.profileId && *assignment.profileId != profileId) return true;
    return false;
}

bool assignedTo(const std::vector<panel::Assignment>& assignments, const std::string& profileId) {
    for (const panel::Assignment& assignment : assignments)
        if (assignment.profileId == profileId) return true;
    return false;
}

}  // namespace

std::set<std::string> retirementCandidates(const std::set<std::string>& owned,
                                           const std::map<std::string, std::string>& old,
                                           const std::set<std::string>& changing,
                                           const std::set<std::string>& desired) {
    std::set<std::string> candidates;
    for (const std::string& profileId : changing) {
        const auto fingerprint = old.find(profileId);
        if (fingerprint != old.end() && owned.contains(fingerprint->second) && !desired.contains(fingerprint->second))
            candidates.insert(fingerprint->second);
    }
    // A certificate that an unchanged profile still uses stays.
    for (const auto& [profileId, fingerprint] : old)
        if (!changing.contains(profileId)) candidates.erase(fingerprint);
    return candidates;
}

std::set<std::string> orphanedCertificates(const std::set<std::string>& owned, const std::map<std::string, std::string>& old,
                                           const std::set<std::string>& desired) {
    std::set<std::string> orphans;
    for (const std::string& fingerprint : owned)
        if (!desired.contains(fingerprint)) orphans.insert(fingerprint);
    for (const auto& [profileId, fingerprint] : old) orphans.erase(fingerprint);
    return orphans;
}

void releaseCertificates(const core::Context& context, const std::vector<panel::Release>& releases, core::Record& record,
                         const std::string& token, const std::vector<panel::Assignment>& assignments) {
    // What the agent had done before this list of releases: an earlier entry may take a
    // certificate out (a renewal's holder leaving with it) whose rules a later entry names.
    const std::set<std::string> ownedBefore = record.ownedCertificates();
    const std::map<std::string, std::string> installedBefore = record.profileFingerprints();
    for (const panel::Release& entry : releases) {
        const auto& [profileId, certificateId, fingerprint, releaseToken, subjectCN, issuerCN] = entry;
        if (!profileId || !certificateId || !fingerprint || !releaseToken) throw core::failure(core::ErrorCode::planChanged);

        if (chrome::chromeIsRunning(context)) throw core::failure(core::ErrorCode::profileError);
        // The agent takes back only what it did itself. While it has a certificate installed in
        // the profile, the gateway rules there are its own (the person's are kept aside in the
        // record); a certificate it owns left its rules wherever it was installed. Otherwise a
        // rule naming the same subject and issuer is the person's own and stays, as does every
        // keychain item.
        // (Within the list the record only loses such entries: what it holds now it held before.)
        const bool ours = ownedBefore.contains(*fingerprint) || installedBefore.contains(*profileId);
        const bool kept = neededElsewhere(assignments, *profileId, *fingerprint);
        if (!kept) deleteReleased(context, record, *fingerprint);

        // A renewal released before it was installed: the profile still holds the certificate
        // it renewed, which the panel no longer assigns anywhere here. It leaves with it (its
        // rules name the same holder), or it would stay in the keychain for good.
        // One that an earlier release (of another profile that had it) already took out of the
        // keychain is no longer installed here either.
        std::optional<std::string> superseded;
        if (const auto recorded = record.profileFingerprints(); !assignedTo(assignments, *profileId))
            if (auto found = recorded.find(*profileId); found != recorded.end() && found->second != *fingerprint &&
                                                        (record.ownedCertificates().contains(found->second) ||
                                                         !listed(identities(context), found->second)) &&
                                                        !neededElsewhere(assignments, *profileId, found->second))
                superseded = found->second;
        if (superseded) deleteReleased(context, record, *superseded);

        if (const auto folder = record.folderOf(*profileId); folder && ours) restoreRules(context, record, *folder, entry);

        record.forgetInstallation(*profileId, *certificateId);
        if (!kept) record.disown(*fingerprint);
        if (superseded) {
            if (const auto installed = record.installedCertificate(*profileId)) record.forgetInstallation(*profileId, *installed);
            record.disown(*superseded);
        }
        record.write(context.files(), context.configURL);
        // Only now is every local effect of the entry saved; a failure before this point makes
        // the next pass repeat the entry, and the panel hears of it once it is done.
        panel::confirmReleased(context, token, *profileId, *certificateId, *releaseToken);
    }
}

}  // namespace vorrel::keychain
