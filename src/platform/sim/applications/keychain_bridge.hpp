#pragma once
// The keychain stand-in seen by a real Chromium. Chrome on macOS takes client identities from the
// user's keychain; Chromium on Linux takes them from the NSS database in ~/.pki/nssdb. The
// bridge makes that database hold exactly the identities the keychain stand-in holds, each with
// its key: those missing (or there without their key) are imported from the stand-in's own items
// (certificate and PKCS#8 private key) under the nickname "vorrel-keychain <fingerprint>"; an
// identity of that name whose certificate has left the keychain is deleted (with its key unless
// another certificate uses it). One listing per run tells which is which. Other entries of the
// database (trust anchors, certificates of the user's own) are left alone.
//
// The work is done in the calling process through NSS's library, which the functions below
// initialise on the database and shut down before they return (a program started next, such as
// Chromium after the launcher's exec, opens the database cleanly). NSS serves one database per
// process: they fail when NSS is initialised already. No key passes through a file of its own.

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
// NSS call that failed, NSS's reason and the identity concerned) or FileError.
BridgeResult bridgeKeychainToNss(const Path& home);

// Makes the CA certificate in the PEM file `caFile` a trust anchor for TLS servers in the
// database of `home` (created when missing), under `nickname`. Fails like bridgeKeychainToNss.
void addNssTrustAnchor(const Path& home, const std::string& nickname, const Path& caFile);

// The nicknames of the certificates in the database of `home` (every certificate, any trust), as
// certutil -L lists them.
std::vector<std::string> nssNicknames(const Path& home);

}  // namespace vorrel::platform::sim
