#pragma once
// The keychain stand-in seen by a real Chromium. Chrome on macOS takes client identities from the
// user's keychain; Chromium on Linux takes them from the NSS database in ~/.pki/nssdb. The
// bridge makes that database hold exactly the identities the keychain stand-in holds, each with
// its key: those missing (or there without their key) are exported from the stand-in's own items
// (certificate and private key) into one PKCS#12 and imported by one pk12util run under the
// nickname "vorrel-keychain <fingerprint>"; an identity of that name whose certificate has left
// the keychain is deleted with certutil (-F with its key, -D when its key is already gone). One
// listing per run tells which is which. Other entries of the database (trust anchors,
// certificates of the user's own) are left alone.
//
// A development stand-in like the keychain it reads: the exported PKCS#12 lies for a moment, in
// the database's folder with mode 600, unencrypted under a MAC of a fixed pass phrase.

#include <string>
#include <vector>

#include "platform/files.hpp"

namespace vorrel::platform::sim {

inline constexpr const char* kBridgedNicknamePrefix = "vorrel-keychain ";

// What one run of the bridge did.
struct BridgeResult {
    std::vector<std::string> identities;  // fingerprints of the keychain's identities, in its order
    std::vector<std::string> imported;    // fingerprints imported now
    std::vector<std::string> removed;     // fingerprints deleted from the database now
};

// The NSS database folder of `home`: home/.pki/nssdb.
Path nssDatabaseOf(const Path& home);

// Creates the database (empty password) when it is missing, then brings its bridged identities
// in line with the keychain stand-in under `home`. Fails with std::runtime_error (naming the
// tool that failed) or FileError.
BridgeResult bridgeKeychainToNss(const Path& home);

// Makes the CA certificate in the PEM file `caFile` a trust anchor for TLS servers in the
// database of `home` (created when missing), under `nickname`. Fails like bridgeKeychainToNss.
void addNssTrustAnchor(const Path& home, const std::string& nickname, const Path& caFile);

// The nicknames certutil lists in the database of `home` (every certificate, any trust).
std::vector<std::string> nssNicknames(const Path& home);

}  // namespace vorrel::platform::sim
