#pragma once
// The work a PKCS#12 file asks of whoever opens it. Its MAC and every pass-phrase-based
// encryption inside name their own iteration counts, up to 2^31 each: a file of a few hundred
// bytes can keep a key-derivation loop busy for many minutes. The agent bounds that work
// before the file reaches the keychain.

#include <cstdint>
#include <string>
#include <string_view>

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

}  // namespace vorrel::keychain
