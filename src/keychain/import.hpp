#pragma once
#include "core/context.hpp"
#include "panel/bundle.hpp"

namespace vorrel::keychain {

// Installs the bundle's PKCS#12 identity (its file, pass phrase and fingerprint) with Chrome's
// access already in place. True when this call imported it, false when an identity with that
// fingerprint was already there. Fails with "certificate_error", "keychain_error",
// "chrome_signature_error" or the failure of initialChromeAccess.
bool importIdentity(const core::Context& context, const panel::Bundle& bundle);

// The largest PKCS#12 file accepted, decoded (the bundle refuses a larger one as it is read).
inline constexpr std::size_t kMaxPkcs12Bytes = panel::kMaxPkcs12Bytes;

}  // namespace vorrel::keychain
