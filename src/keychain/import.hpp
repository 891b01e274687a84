#pragma once
#include "core/context.hpp"
#include "core/json.hpp"

namespace vorrel::keychain {

// Installs the bundle's PKCS#12 identity ("p12", "password", "fingerprint") with Chrome's
// access already in place. True when this call imported it, false when an identity with that
// fingerprint was already there. Fails with "certificate_error", "keychain_error",
// "chrome_signature_error" or the failure of initialChromeAccess.
bool importIdentity(core::Context& context, const core::Json& bundle);

// The largest PKCS#12 file accepted, decoded.
inline constexpr std::size_t kMaxPkcs12Bytes = 262144;

}  // namespace vorrel::keychain
