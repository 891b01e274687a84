#pragma once
// The client identities of the user's keychains, each known by its fingerprint: the SHA-256
// of the certificate's DER bytes in lowercase hex, compared by exact string equality.

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/record.hpp"

namespace vorrel::keychain {

struct Identity {
    platform::IdentityRef identity;
    platform::CertificateRef certificate;
    std::string fingerprint;
    std::string commonName;  // empty when the certificate has none
};

std::string sha(std::string_view data);

// In the keychain's order, neither sorted nor de-duplicated. Fails with "keychain_error".
std::vector<Identity> identities(const core::Context& context);

// The fingerprints of the identities() listing, without reading their names (parsing every
// certificate is the dearest part of a listing, and a periodic pass needs the digests only).
// The digests of certificates the pass met before are taken from `reads`, new ones added
// there. Fails like identities().
std::set<std::string> fingerprints(const core::Context& context, core::PassReads& reads);

}  // namespace vorrel::keychain
