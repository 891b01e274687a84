#pragma once
// Letting Chrome use a private key without a prompt: Chrome in the signing entry's
// application list and Chrome's partition in every partition entry.

#include <set>
#include <string>

#include "core/context.hpp"
#include "core/secret.hpp"
#include "keychain/code_identity.hpp"

namespace vorrel::keychain {

inline constexpr const char* kAccessDescriptor = "Vorrel Certificate Assistant";

// The access a key gets when the agent imports it: one entry that lets Chrome decrypt, derive
// and sign with it. The key's partition list is securityd's to set (the agent's own partition
// only), so Chrome still needs grantChrome's partition written. Fails with
// "authorization_error" (the agent is not signed, or Chrome's identity cannot be read).
platform::Access initialChromeAccess(const core::Context& context, const ChromeAuthorization& chrome);
// The one private key of an owned certificate. Fails with "authorization_error" or
// "shared_key" (a certificate outside `owned` uses the same key).
platform::KeyRef privateKeyForCertificate(const core::Context& context, const std::string& fingerprint,
                                          const std::set<std::string>& owned);
// Adds Chrome's partition where missing; true when `access` changed. Fails with
// "authorization_error", "chrome_not_in_key_acl" or a partition-list error.
bool grantChrome(const core::Context& context, platform::Access& access, const ChromeAuthorization& chrome);
// Writes `access` to the key, authorised with `password`; the keychain's status. Fails with
// "authorization_error" when the write operation is not available.
[[nodiscard]] int writeAccess(const core::Context& context, const platform::KeyRef& key, const platform::Access& access,
                              const core::Secret& password);

}  // namespace vorrel::keychain
