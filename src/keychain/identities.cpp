/*
 * Walks the keychain's identities and derives a SHA-256 fingerprint from each certificate that can
 * be read. Both public listings go through the same walk, so they agree on which identities are
 * skipped and which status is an error. One returns a full record per identity in the keychain's
 * order; the other returns a set of digests and reuses those already held in the caller's pass
 * reads.
 */
#include "keychain/identities.hpp"

#include <functional>
#include <map>
#include <string_view>

#include "core/errors.hpp"
#include "keychain/partitions.hpp"
#include "platform/crypto.hpp"

namespace vorrel::keychain {

namespace {

std::string digest(std::string_view data) {
    const platform::crypto::Sha256 bytes = platform::crypto::sha256(data);
    return encodeHex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace

std::string sha(std::string_view data) { return digest(data); }

namespace {

// Calls `use(identity, certificate)` for every listed identity whose certificate can be read, in
// the keychain's order.
template <class Use>
void eachIdentity(platform::Keychain& keychain, Use&& use) {
    std::vector<platform::IdentityRef> found;
    const int status = keychain.copyIdentities(found);
    // Finding no identity is a normal outcome: the callback never runs and the callers return an
    // empty result instead of an error.
    if (status == platform::kStatusItemNotFound) return;
    if (status != platform::kStatusSuccess) throw core::failure(core::ErrorCode::keychainError);
    for (const platform::IdentityRef& identity : found) {
        platform::CertificateRef certificate;
        // One unreadable identity must not hide the others from every caller.
        if (keychain.copyCertificate(identity, certificate) != platform::kStatusSuccess || certificate.id.empty()) continue;
        use(identity, certificate);
    }
}

}  // namespace

std::vector<Identity> identities(const core::Context& context) {
    platform::Keychain& keychain = context.os.keychain;
    std::vector<Identity> listed;
    eachIdentity(keychain, [&](const platform::IdentityRef& identity, const platform::CertificateRef& certificate) {
        const std::string commonName = keychain.commonName(certificate).value_or("");
        listed.push_back({identity, certificate, sha(keychain.certificateData(certificate)), commonName});
    });
    return listed;
}

std::set<std::string> fingerprints(const core::Context& context, core::PassReads& reads) {
    platform::Keychain& keychain = context.os.keychain;
    std::set<std::string> present;
    eachIdentity(keychain, [&](const platform::IdentityRef&, const platform::CertificateRef& certificate) {
        const std::string data = keychain.certificateData(certificate);
        // The lookup goes by the whole certificate data, not by a handle, so byte-identical
        // certificates share one digest and a certificate with other bytes can't pick up an old
        // one.
        auto known = reads.fingerprints.find(data);
        if (known == reads.fingerprints.end()) known = reads.fingerprints.emplace(data, digest(data)).first;
        present.insert(known->second);
    });
    return present;
}

}  // namespace vorrel::keychain
