#include "keychain/preauthorization.hpp"

#include <algorithm>
#include <set>

#include "chrome/process_detection.hpp"
#include "core/errors.hpp"
#include "core/messages.hpp"
#include "core/plist.hpp"
#include "core/record.hpp"
#include "keychain/code_identity.hpp"
#include "keychain/key_access.hpp"
#include "keychain/partitions.hpp"
#include "core/secret.hpp"

namespace vorrel::keychain {

namespace {

void print(const core::Context& context, const std::string& line) { context.os.terminal.writeLine(line); }

// The key as it now is grants Chrome: every partition entry lists Chrome's partition and a
// signing entry lists Chrome. An undecodable partition list fails with the decoder's error.
bool grantsChrome(const core::Context& context, const platform::KeyRef& key, const ChromeAuthorization& chrome) {
    platform::Access access;
    if (context.os.keychain.copyAccess(key, access) != platform::kStatusSuccess) throw core::failure(core::ErrorCode::authorizationError);
    // Starts true, so an access without a partition entry passes this half, while the signing half
    // starts false and needs a match. With two partition entries of which only the second lacks
    // Chrome, the value goes true, true, false.
    bool partitionsHold = true;
    for (const platform::AclEntry& entry : access.entries) {
        const auto& authorizations = entry.authorizations;
        if (std::find(authorizations.begin(), authorizations.end(), platform::kAuthorizationPartitionID) == authorizations.end())
            continue;
        const core::Json root = core::parsePlist(decodeHex(entry.description));
        const core::Json* partitions = core::member(root, "Partitions");
        bool listed = false;
        if (partitions != nullptr && partitions->is_array())
            for (const core::Json& partition : *partitions)
                listed = listed || (partition.is_string() && partition.get_ref<const std::string&>() == chrome.partition);
        partitionsHold = partitionsHold && listed;
    }
    const auto chromeData = trustedApplicationData(context, chrome.application);
    bool signingHolds = false;
    if (chromeData)
        for (const platform::AclEntry& entry : access.entries) {
            const auto& authorizations = entry.authorizations;
            // A signing entry without an application list names no application, so it does not
            // count here.
            if (std::find(authorizations.begin(), authorizations.end(), platform::kAuthorizationSign) == authorizations.end() ||
                !entry.applications)
                continue;
            const auto& applications = *entry.applications;
            signingHolds = signingHolds || std::find(applications.begin(), applications.end(), *chromeData) != applications.end();
        }
    return partitionsHold && signingHolds;
}

// Thrown inside the loop when macOS refuses the password for good; ends the loop.
struct Refused {};
// Thrown inside the loop when the keychain is locked (and may not ask to be unlocked); ends the
// loop, leaving every key as it was, so that a later run tries again.
struct Locked {};

}  // namespace

std::vector<std::string> authorizationTargets(const std::vector<panel::Assignment>& certificates,
                                              const core::Record& record, bool interactive) {
    const std::set<std::string> owned = record.ownedCertificates();
    const std::set<std::string> attention = record.needingAttention();

    // The set drops repeats and gives the sorted order: z, a, z becomes a, z.
    std::set<std::string> targets;
    for (const panel::Assignment& certificate : certificates) {
        const std::optional<std::string>& fingerprint = certificate.fingerprint;
        if (!fingerprint || !owned.contains(*fingerprint)) continue;
        if (record.chromeAuthorized(*fingerprint)) continue;
        if (!interactive && attention.contains(*fingerprint)) continue;
        targets.insert(*fingerprint);
    }
    return {targets.begin(), targets.end()};
}

void preauthorize(const core::Context& context, core::PassReads& reads, const std::vector<panel::Assignment>& certificates,
                  bool interactive, const ChromeCheck* chromeCheck) {
    const core::Record& record = reads.record.read(context.files(), context.configURL);
    const std::vector<std::string> targets = authorizationTargets(certificates, record, interactive);
    if (targets.empty()) {
        if (interactive) print(context, std::string(core::messages::kNothingToAuthorizeLine));
        return;
    }
    core::Record changed = record;  // the copy this run changes and writes back
    if (chrome::chromeIsRunning(context)) {
        if (interactive) print(context, std::string(core::messages::kAuthorizationWaitsForChromeLine));
        return;
    }

    platform::Keychain& keychain = context.os.keychain;
    keychain.setUserInteractionAllowed(false);
    // An interactive run gives the keychain its dialogs back however it ends; a background
    // run keeps them off for the rest of the process.
    struct InteractionBack {
        platform::Keychain& keychain;
        bool interactive;
        ~InteractionBack() {
            if (interactive) keychain.setUserInteractionAllowed(true);
        }
    } interactionBack{keychain, interactive};

    const ChromeAuthorization chrome = chromeCheck ? chromeCheck->authorization() : chromeAuthorization(context);

    std::set<std::string> granted;
    std::set<std::string> attention = changed.needingAttention();
    const std::set<std::string> owned = changed.ownedCertificates();
    std::set<std::string> reasons;
    std::size_t authorized = 0;
    // The keychain password typed in this run; wiped when the run ends, however it ends.
    core::Secret password;
    bool asked = false;
    bool locked = false;
    bool refused = false;

    try {
        for (const std::string& fingerprint : targets) {
            try {
                const platform::KeyRef key = privateKeyForCertificate(context, fingerprint, owned);
                platform::Access access;
                if (keychain.copyAccess(key, access) != platform::kStatusSuccess) throw core::failure(core::ErrorCode::authorizationError);
                if (grantChrome(context, access, chrome)) {
                    int status = writeAccess(context, key, access, password);
                    if (status == platform::kStatusInteractionNotAllowed) throw Locked{};
                    if (status == platform::kStatusAuthFailed) {
                        if (asked || !interactive) throw Refused{};
                        print(context, std::string(core::messages::kAskPasswordLine));
                        core::Secret typed;
                        if (context.os.terminal.readSecret(std::string(core::messages::kPasswordPrompt),
                                                           [&typed](std::string_view piece) { typed.append(piece); }))
                            password = std::move(typed);
                        if (password.empty()) throw Refused{};
                        asked = true;
                        status = writeAccess(context, key, access, password);
                        if (status == platform::kStatusInteractionNotAllowed) throw Locked{};
                        if (status == platform::kStatusAuthFailed) throw Refused{};
                    }
                    if (status != platform::kStatusSuccess) throw core::macosFailure(status);
                }
                if (!grantsChrome(context, key, chrome)) throw core::failure(core::ErrorCode::authorizationError);
                granted.insert(fingerprint);
                attention.erase(fingerprint);
                ++authorized;
            } catch (const core::AgentError& error) {
                attention.insert(fingerprint);
                reasons.insert(error.code() == core::ErrorCode::sharedKey ? std::string(core::messages::kSharedKeyReason)
                                                                     : error.wireCode());
            } catch (const std::exception&) {
                attention.insert(fingerprint);
                reasons.insert(core::wireText(core::ErrorCode::authorizationError));
            }
        }
    } catch (const Refused&) {
        for (const std::string& fingerprint : targets)
            if (!granted.contains(fingerprint) && !changed.chromeAuthorized(fingerprint)) attention.insert(fingerprint);
        reasons.insert(std::string(core::messages::kRefusedReason));
        refused = true;
    } catch (const Locked&) {
        // Nothing was refused: the keys stay in the state they were in (a pending one is tried
        // again by the next background pass), and the person is told how to unlock.
        locked = true;
        reasons.insert(std::string(core::messages::kLockedReason));
    }

    changed.setAuthorizations(granted, attention);
    changed.write(context.files(), context.configURL);

    if (interactive) {
        print(context, core::messages::authorizedLine(authorized, targets.size() - authorized));
        if (!reasons.empty()) {
            std::string joined;
            for (const std::string& reason : reasons) joined += (joined.empty() ? "" : "; ") + reason;
            print(context, core::messages::pendingReasonsLine(joined));
        }
        if (locked) print(context, std::string(core::messages::kKeychainLockedLine));
        else if (refused) print(context, std::string(core::messages::kPendingKeysLine));
    }
}

void attemptPreauthorization(const core::Context& context, core::PassReads& reads,
                             const std::vector<panel::Assignment>& certificates,
                             bool interactive, const ChromeCheck* chrome) {
    try {
        preauthorize(context, reads, certificates, interactive, chrome);
    } catch (const std::exception&) {
        if (interactive)
            print(context, std::string(core::messages::kAuthorizationFailedLine));
    }
}

}  // namespace vorrel::keychain
