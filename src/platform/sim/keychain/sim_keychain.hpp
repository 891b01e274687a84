#pragma once
// SimKeychain: a DEVELOPMENT STAND-IN for the user's keychain, NOT A SECURE STORE. It lets the
// agent run off macOS with the same statuses the Security framework gives. Its private keys lie
// unencrypted in files protected by nothing but their mode (600, in a directory of mode 700);
// anyone who can read the user's files can read them. Never use it to hold real keys.
//
// The store is one directory, home/"Library/Keychains/vorrel-sim.keychain-db.d":
//   certificate-<sha256 of DER>.json   {"der": base64, "key": key id, "sequence": n}
//   key-<key id>.json                  {"access": access object}
//   key-<key id>.p8                    the private key, PKCS#8 DER
//   settings.json                      optional knobs (below), read at every call
// A key id is the SHA-256 of the key's SubjectPublicKeyInfo, so two certificates with one
// private key share one key item. An identity is a certificate item whose key item exists;
// identities are listed in import order. Every item is written atomically (never in place)
// through Files with mode 600; the directory is created with mode 700 at the first write, never
// by a read.
//
// An import gives a new key the entries of the access object it was given and, last, the
// partition entry securityd makes: {"Partitions": [the importing program's partition]} ("teamid:"
// and its team, else "cdhash:" and the hex of its code-directory hash, from the code signing it
// is given; "unsigned:" without one). Every access write needs the keychain's password, as a
// Mac's login keychain asks for it: the change of an item's access is the owner entry's, which
// without user interaction only the keychain's password satisfies.
//
// The macOS version is read from SYSTEMROOT/System/Library/CoreServices/SystemVersion.plist at
// every import (a missing or unreadable one counts as 13, the oldest the agent supports): up to
// 14 OpenSSL 3's default form of PKCS#12 (PBES2 with AES, a SHA-256 MAC) answers -25264 and so
// does a wrong pass phrase; from 15 both forms import and a wrong pass phrase answers -25293.
//
// Knobs (settings.json, all optional; tests and the demo change them from outside):
//   "accessPassword": text   the keychain's password (by default kSimKeychainPassword); a wrong
//                            or empty one gives -25293.
//   "emptyPassword": true    the rare keychain whose password is empty: the empty password is
//                            the right one (and "accessPassword" is not looked at).
//   "locked": true           the keychain is locked: imports and access writes answer -25308
//                            while user interaction is off (with it on, macOS asks for the
//                            password to unlock it; the stand-in takes that as given).
//   "refuseAccessWrites": n  access writes whose password was accepted answer status n (≠ 0).
//   "accessWritesUnavailable": true   the access write operation is missing (none).
//   "listingStatus": n       listing identities answers status n (≠ 0).
// A settings file that cannot be read or parsed makes listing, import and access writes
// answer -26275, so that a broken knob is never mistaken for the default.
//
// Statuses: 0 (also for an import whose items are all there: nothing new); -25300 nothing
// found; -25293 wrong password (and from macOS 15 wrong pass phrase); -25264 (up to 14) wrong
// pass phrase or a form the keychain does not read; -25308 locked; -26275 damaged file or
// item; -36 a file operation failed.

#include <chrono>
#include <map>
#include <set>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/secret.hpp"
#include "platform/code_signing.hpp"
#include "platform/files.hpp"
#include "platform/keychain.hpp"

namespace vorrel::platform::sim {

inline constexpr const char* kSimKeychainFolder = "Library/Keychains/vorrel-sim.keychain-db.d";
// The simulated login keychain's password unless a knob gives another (a development
// stand-in's, known to its tests and the demo; it protects nothing).
inline constexpr const char* kSimKeychainPassword = "vorrel-sim-login";
// The partition of an importer whose code signing tells nothing.
inline constexpr const char* kUnsignedPartition = "unsigned:";

struct SimKeychainSettings {
    std::optional<core::Secret> accessPassword;
    bool emptyPassword = false;
    bool locked = false;
    int refuseAccessWrites = 0;
    bool accessWritesUnavailable = false;
    int listingStatus = 0;
};

class SimKeychain : public Keychain {
public:
    // `systemRoot` holds the simulated Mac's SystemVersion.plist (none: taken as macOS 13);
    // `importer` is the code signing of the program that imports (none: unsigned).
    SimKeychain(Files& files, Path home, Path systemRoot = {}, CodeSigning* importer = nullptr);
    ~SimKeychain() override;

    const Path& directory() const { return directory_; }
    static Path directoryFor(const Path& home) { return home / kSimKeychainFolder; }
    // Writes settings.json (mode 600), creating the store directory when needed.
    void configure(const SimKeychainSettings& settings);
    // The state of the user-interaction switch in this process (on at start, as on macOS).
    bool userInteractionAllowed() const { return interactionAllowed_; }
    // A certificate item without its private key, as the user adds a certificate file alone
    // (tests and the demo set the store up with it). It becomes an identity when a key item of
    // its public key arrives. Returns its id. Fails with FileError.
    std::string addPlainCertificate(const std::string& der);

    int copyIdentities(std::vector<IdentityRef>& identities) override;
    int copyCertificate(const IdentityRef& identity, CertificateRef& certificate) override;
    std::optional<std::string> commonName(const CertificateRef& certificate) override;
    std::string certificateData(const CertificateRef& certificate) override;
    int copyPrivateKey(const IdentityRef& identity, KeyRef& key) override;
    int importPkcs12(std::string_view pkcs12, std::string_view passphrase, const Access& access,
                     ImportedItems& added) override;
    int deleteCertificate(const CertificateRef& certificate) override;
    int deleteKey(const KeyRef& key) override;
    // Puts back a certificate item this object deleted, at its old place in the order.
    int addCertificate(const CertificateRef& certificate) override;
    int copyAccess(const KeyRef& key, Access& access) override;
    std::optional<int> setAccessWithPassword(const KeyRef& key, const Access& access, std::uint32_t length,
                                             const char* password) override;
    void setUserInteractionAllowed(bool allowed) override { interactionAllowed_ = allowed; }

    // How long an item file, or the store's folder, must have been left alone before a listing
    // takes its stamp for its content instead of reading it (1 s; tests that look at that
    // shortcut set less).
    void setSettledAfter(std::chrono::nanoseconds settled) { settled_ = settled; }

private:
    struct Certificate {
        std::string der;
        std::string key;
        long long sequence = 0;
        std::string item;  // the item file's bytes this was decoded from or written as
        std::optional<FileStamp> stamp;  // the item file's stamp when those bytes were read
        Path path;                       // the item file, once read
    };

    Path itemPath(std::string_view prefix, const std::string& id, std::string_view suffix) const;
    Path certificatePath(const std::string& id) const;
    Path keyPath(const std::string& id) const;
    Path privateKeyPath(const std::string& id) const;
    // Fails with FileError or a JSON error.
    const Certificate& readCertificate(const std::string& id);
    void writeCertificate(const std::string& id, const Certificate& certificate);
    // A certificate handed out before or still in the store; null when neither.
    const Certificate* knownCertificate(const std::string& id);
    std::optional<SimKeychainSettings> settings();
    long long nextSequence();
    void ensureDirectory();

    std::string importerPartition();

    Files& files_;
    Path directory_;
    Path systemRoot_;
    CodeSigning* importer_;
    bool interactionAllowed_ = true;
    std::chrono::nanoseconds settled_ = std::chrono::seconds(1);
    // Every certificate handed out by this object, so that its handle stays usable after the
    // item is deleted, as a certificate reference does on macOS. Names are content digests,
    // so an entry never goes stale.
    std::map<std::string, Certificate> known_;
    std::map<std::string, std::string> deleted_;  // id → the item file's bytes
    std::set<std::string> listed_;                // ids this object has listed as identities
    // The last listing, kept while the folder's stamp says nothing in it has changed since.
    struct Listing {
        FileStamp folder;
        std::vector<IdentityRef> identities;  // in listing order
    };
    std::optional<Listing> lastListing_;
    bool settled(const FileStamp& stamp) const;
};

}  // namespace vorrel::platform::sim
