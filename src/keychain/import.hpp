#pragma once
#include <exception>
#include <optional>

#include "core/context.hpp"
#include "core/secret.hpp"
#include "keychain/code_identity.hpp"
#include "panel/bundle.hpp"
#include "platform/keychain.hpp"

namespace vorrel::keychain {

// Installs the bundle's PKCS#12 identity (its file, pass phrase and fingerprint) with Chrome's
// access already in place. True when this call imported it, false when an identity with that
// fingerprint was already there. Fails with "certificate_error", "keychain_error",
// "chrome_signature_error" or the failure of initialChromeAccess.
// A file in OpenSSL 3's default form is imported as received where the running macOS reads it
// (15 and later), and re-encoded in memory into the form macOS 13 and 14 read otherwise, also
// when the version cannot be read. A file bringing more than kMaxPkcs12Certificates
// certificates is refused with "certificate_error" before the keychain sees it.
bool importIdentity(const core::Context& context, const panel::Bundle& bundle);

// What an import needs that changes nothing: Chrome's access and the file in the form this
// macOS reads, made before Chrome is quit. A failure is kept and raised by the import, and only
// when the identity is not there already, as importIdentity does.
struct PreparedImport {
    std::exception_ptr failure;
    platform::Access access;
    std::optional<core::Secret> legacy;  // the file re-encoded, when the keychain needs it so
};
PreparedImport prepareImport(const core::Context& context, const panel::Bundle& bundle, const ChromeCheck& chrome);
// importIdentity with the work of `prepared` done already; `bundle` is the one it was made from
// (its file may be gone where `prepared` holds the file re-encoded).
bool importIdentity(const core::Context& context, const panel::Bundle& bundle, const PreparedImport& prepared);
// Whether the keychain of the running macOS (SystemVersion.plist under the system root) reads
// OpenSSL 3's default form of PKCS#12.
bool keychainReadsModernPkcs12(const core::Context& context);

// The largest PKCS#12 file accepted, decoded (the bundle refuses a larger one as it is read).
inline constexpr std::size_t kMaxPkcs12Bytes = panel::kMaxPkcs12Bytes;

}  // namespace vorrel::keychain
