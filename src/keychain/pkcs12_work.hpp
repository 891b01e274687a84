#pragma once
// The work a PKCS#12 file asks of whoever opens it. Its MAC and every pass-phrase-based
// encryption inside name their own iteration counts, up to 2^31 each: a file of a few hundred
// bytes can keep a key-derivation loop busy for many minutes. The agent bounds that work
// before the file reaches the keychain.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/secret.hpp"

namespace vorrel::keychain {

// Iterations of the MAC and of every key derivation inside one file, summed. Ordinary files
// need a few thousand; 4 million take well under a second.
inline constexpr std::uint64_t kMaxPkcs12Iterations = 4'000'000;

// False when opening `file` with `passphrase` would take more than kMaxPkcs12Iterations, or
// uses a key derivation whose cost cannot be read. True otherwise, also for bytes that are no
// PKCS#12 file at all (the keychain refuses those itself). Encrypted contents are decrypted
// here, each only after its own cost has been counted, so that the key bags inside them are
// counted too.
bool pkcs12WorkWithinLimits(std::string_view file, std::string_view passphrase);

// The certificates a bundle may bring: its identity and that identity's chain, a handful. Every
// certificate of a file stays in the keychain after its import (the keychain keeps what it
// imported, and a certificate the agent did not ask for is nobody's to remove), so a file with
// more is refused before it is imported.
inline constexpr std::size_t kMaxPkcs12Certificates = 10;

// What opening a file tells before the keychain sees it, in one reading (the work bound above
// applies to it, and it stops where that bound is passed).
struct Pkcs12Survey {
    bool withinLimits = true;      // pkcs12WorkWithinLimits
    std::size_t certificates = 0;  // certificate bags in the parts the pass phrase opened
    // Some part is protected in a form only macOS 15 and later read: a MAC digest other than
    // SHA-1 or MD5, or PBES2 (OpenSSL 3's default: AES-256-CBC under PBKDF2, SHA-256 MAC).
    bool modern = false;
};
Pkcs12Survey surveyPkcs12(std::string_view file, std::string_view passphrase);

// The identity of `file` (its key, its certificate and the file's other certificates) as a
// file macOS 13 and 14 read: key and certificates encrypted with 3DES under PKCS#12's SHA-1
// scheme, a SHA-1 MAC, the same pass phrase. Built in memory only; what holds the key or the
// file is wiped. None when the pass phrase does not open `file`, it holds no key with its
// certificate, or the pass phrase holds a zero byte (the PKCS#12 writer takes a C string).
std::optional<core::Secret> legacyPkcs12(std::string_view file, std::string_view passphrase);

}  // namespace vorrel::keychain
