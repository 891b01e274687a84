#include "keychain/key_access.hpp"

#include <algorithm>
#include <vector>

#include "core/errors.hpp"
#include "core/plist.hpp"
#include "keychain/identities.hpp"
#include "keychain/partitions.hpp"

namespace vorrel::keychain {

namespace {

using platform::AclEntry;

// What a key's users may do with it, as the access object of a new key grants them to its
// trusted applications.
const std::vector<std::string> kKeyUseAuthorizations = {"ACLAuthorizationDecrypt", "ACLAuthorizationDerive",
                                                        platform::kAuthorizationSign};

bool authorizes(const AclEntry& entry, const char* authorization) {
    return std::find(entry.authorizations.begin(), entry.authorizations.end(), authorization) != entry.authorizations.end();
}

// The partition identifiers of a description, which must be a non-empty list of strings.
std::vector<std::string> partitionsOf(const std::string& description) {
    // The description carries its property list as hex text, so it has to be decoded before it can
    // be parsed.
    core::Json root = core::parsePlist(decodeHex(description));
    const core::Json* partitions = core::member(root, "Partitions");
    if (partitions == nullptr || !partitions->is_array() || partitions->empty()) throw core::failure(core::ErrorCode::authorizationError);
    std::vector<std::string> identifiers;
    for (const core::Json& entry : *partitions) {
        if (!entry.is_string()) throw core::failure(core::ErrorCode::authorizationError);
        identifiers.push_back(entry.get<std::string>());
    }
    return identifiers;
}

}  // namespace

platform::Access initialChromeAccess(const core::Context& context, const ChromeAuthorization& chrome) {
    // securityd gives an imported key the partition of the program that imports it, taken
    // from its signature: an agent without one has no partition of its own to give the key.
    const auto signing = context.os.codeSigning.ownSigningInformation();
    if (!signing || !signing->codeDirectoryHash || signing->codeDirectoryHash->empty())
        throw core::failure(core::ErrorCode::authorizationError);
    const auto chromeData = trustedApplicationData(context, chrome.application);
    if (!chromeData) throw core::failure(core::ErrorCode::authorizationError);

    // Chrome's entry only. A partition entry here would be no partition entry to securityd
    // (which makes the key's own from the importer); Chrome's partition is added afterwards,
    // with the keychain password, by the preauthorization.
    platform::Access access;
    access.descriptor = kAccessDescriptor;
    access.entries.push_back(AclEntry{kKeyUseAuthorizations, std::vector<std::string>{*chromeData}, kAccessDescriptor, 0});
    return access;
}

// Works in two passes over the readable identities: the first collects the distinct keys behind
// the fingerprint, the second makes sure no identity outside owned uses the same key. The
// fingerprint itself must be in owned, or the certificate's own identity counts as a foreign one
// and the call ends in sharedKey.
platform::KeyRef privateKeyForCertificate(const core::Context& context, const std::string& fingerprint,
                                          const std::set<std::string>& owned) {
    platform::Keychain& keychain = context.os.keychain;
    std::vector<platform::IdentityRef> found;
    // Stricter than the identity listing: "item not found" is an error here too, since without
    // identities there is no key to return.
    if (keychain.copyIdentities(found) != platform::kStatusSuccess) throw core::failure(core::ErrorCode::authorizationError);

    // The fingerprint of each identity whose certificate can be read.
    std::vector<std::pair<const platform::IdentityRef*, std::string>> readable;
    for (const platform::IdentityRef& identity : found) {
        platform::CertificateRef certificate;
        if (keychain.copyCertificate(identity, certificate) != platform::kStatusSuccess || certificate.id.empty()) continue;
        readable.emplace_back(&identity, sha(keychain.certificateData(certificate)));
    }

    // The same certificate listed twice with one key is still one key; with two keys it is
    // ambiguous.
    std::vector<platform::KeyRef> keys;
    for (const auto& [identity, identityFingerprint] : readable) {
        if (identityFingerprint != fingerprint) continue;
        platform::KeyRef key;
        if (keychain.copyPrivateKey(*identity, key) != platform::kStatusSuccess) continue;
        if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
    }
    // No key at all ends here as well, for instance when no certificate matches or no key could be
    // copied.
    if (keys.size() != 1) throw core::failure(core::ErrorCode::authorizationError);

    for (const auto& [identity, identityFingerprint] : readable) {
        if (owned.contains(identityFingerprint)) continue;
        platform::KeyRef key;
        if (keychain.copyPrivateKey(*identity, key) == platform::kStatusSuccess && key == keys.front())
            throw core::failure(core::ErrorCode::sharedKey);
    }
    return keys.front();
}

// Edits access in place and returns true when a partition was added, so that the caller knows
// there is something to write. The partitions come before the application check, so access may
// already be changed when chromeNotInKeyAcl is thrown.
bool grantChrome(const core::Context& context, platform::Access& access, const ChromeAuthorization& chrome) {
    if (access.entries.empty()) throw core::failure(core::ErrorCode::chromeNotInKeyAcl);

    bool changed = false;
    for (AclEntry& entry : access.entries) {
        if (!authorizes(entry, platform::kAuthorizationPartitionID)) continue;
        if (entry.description.empty()) throw core::failure(core::ErrorCode::authorizationError);
        const std::vector<std::string> partitions = partitionsOf(entry.description);
        // An entry that already names Chrome's partition stays untouched, which makes a second
        // call on the same access return false.
        if (std::find(partitions.begin(), partitions.end(), chrome.partition) != partitions.end()) continue;
        entry.description = addingPartition(entry.description, chrome.partition);
        changed = true;
    }

    // Chrome is never added to an application list here: that list is set when the key is
    // created, and a key the user gave to other applications stays theirs.
    const auto chromeData = trustedApplicationData(context, chrome.application);
    if (chromeData)
        for (const AclEntry& entry : access.entries) {
            // An entry without an application list doesn't name Chrome, so it can't satisfy this
            // check.
            if (!authorizes(entry, platform::kAuthorizationSign) || !entry.applications) continue;
            const auto& applications = *entry.applications;
            if (std::find(applications.begin(), applications.end(), *chromeData) != applications.end()) return changed;
        }
    // Reached when Chrome's application data can't be had, or when no signing entry lists it.
    throw core::failure(core::ErrorCode::chromeNotInKeyAcl);
}

int writeAccess(const core::Context& context, const platform::KeyRef& key, const platform::Access& access,
                const core::Secret& password) {
    // The keychain reads a zero-terminated copy.
    core::Secret terminated;
    // One more than the password, for the zero byte appended last.
    terminated.reserve(password.size() + 1);
    terminated.append(password.view());
    terminated.push_back('\0');
    // The length passed leaves out the terminator: for "abc" it is 3, while the buffer holds 4
    // bytes.
    const auto status = context.os.keychain.setAccessWithPassword(key, access, static_cast<std::uint32_t>(password.size()),
                                                                   terminated.data());
    // No status at all is an error here, but a status that is present goes back to the caller,
    // also when it reports a failure, so the caller has to check it.
    if (!status) throw core::failure(core::ErrorCode::authorizationError);
    return *status;
}

}  // namespace vorrel::keychain
