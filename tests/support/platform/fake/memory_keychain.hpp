#pragma once
// MemoryKeychain: an in-memory keychain for unit tests, with the statuses and item rules of
// the file-backed stand-in (platform/sim/keychain): PKCS#12 files are really decrypted; two
// certificates with one private key share one key item; a certificate whose key item arrives
// later becomes an identity then; deleting a certificate leaves its key, deleting a key leaves
// its certificates; identities are listed in the order they arrived. Tests can also put in what an import never
// makes: items as the user installed them, byte-identical certificates (as two keychains
// would hold them), identities whose certificate cannot be read, and failing statuses.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/macos_version.hpp"
#include "platform/keychain.hpp"

namespace vorrel::platform::fake {

class MemoryKeychain : public Keychain {
public:
    // --- Setting up: items as if installed by the user ---
    // A certificate item whose private key is the key item `key`, created with `access` when
    // new (an existing key item is shared and keeps its access). Duplicates are allowed.
    // Returns the identity's id (which is also its certificate's id).
    std::string addIdentity(const std::string& certificateDer, const std::string& key, const Access& access = {});
    // A certificate item without its key: not an identity until an import brings the key (named
    // by the certificate's public key, as imports name keys).
    std::string addPlainCertificate(const std::string& certificateDer);
    // copyCertificate fails with -25300 for this identity.
    void breakCertificate(const std::string& identity);
    // copyPrivateKey fails with -25300 for this identity.
    void breakPrivateKey(const std::string& identity);
    void setAccess(const std::string& key, const Access& access) { keys_.at(key) = access; }

    // --- Observing ---
    std::optional<Access> accessOf(const std::string& key) const;
    std::vector<std::string> keyNames() const;
    bool userInteractionAllowed() const { return interactionAllowed_; }
    // Every access write that reached the store: its length and whether the byte after the
    // password was the zero byte. The password itself is not kept.
    struct AccessWrite {
        std::string key;
        std::uint32_t length = 0;
        bool zeroTerminated = false;
        int status = 0;
    };
    std::vector<AccessWrite> accessWrites;
    // The size of every PKCS#12 file passed to importPkcs12, and its SHA-256 (to tell a file
    // passed as received from one made anew).
    std::vector<std::size_t> imports;
    std::vector<std::string> importDigests;
    std::vector<bool> interactionChanges;
    // Every certificate asked to be deleted, and every one put back, by id.
    std::vector<std::string> deletions;
    std::vector<std::string> readds;
    std::vector<std::string> keyDeletions;
    // Every item, certificates (present ones, by id) and keys, for checks that nothing was left
    // behind or taken away.
    std::vector<std::string> itemNames() const;

    // --- Knobs ---
    int listingStatus = 0;                      // non-zero: copyIdentities answers it
    // The macOS whose keychain this is (as scripts/sim-mac lays out by default); none: unknown.
    std::optional<core::MacosVersion> macosVersion = core::MacosVersion{13, 6, 0};
    std::string importerPartition = "teamid:AGENTTEAM1";  // the partition of the importing program
    bool locked = false;  // imports and access writes answer -25308 while user interaction is off
    std::optional<std::string> accessPassword;  // access writes need exactly this password
    // Keys held in another keychain, whose writes need that keychain's password instead.
    std::map<std::string, std::string> keyPasswords;
    int refuseAccessWrites = 0;                 // non-zero: accepted writes answer it
    bool accessWritesAvailable = true;          // false: the write operation is missing
    bool storeAccessWrites = true;              // false: accepted writes change nothing
    std::optional<int> deleteStatus;            // set: deletions (certificates, keys) answer it without deleting

    // --- Keychain ---
    int copyIdentities(std::vector<IdentityRef>& identities) override;
    int copyCertificate(const IdentityRef& identity, CertificateRef& certificate) override;
    std::optional<std::string> commonName(const CertificateRef& certificate) override;
    std::string certificateData(const CertificateRef& certificate) override;
    int copyPrivateKey(const IdentityRef& identity, KeyRef& key) override;
    int importPkcs12(std::string_view pkcs12, std::string_view passphrase, const Access& access,
                     ImportedItems& added) override;
    int deleteCertificate(const CertificateRef& certificate) override;
    int deleteKey(const KeyRef& key) override;
    int addCertificate(const CertificateRef& certificate) override;
    int copyAccess(const KeyRef& key, Access& access) override;
    std::optional<int> setAccessWithPassword(const KeyRef& key, const Access& access, std::uint32_t length,
                                             const char* password) override;
    void setUserInteractionAllowed(bool allowed) override;

private:
    struct Certificate {
        std::string id;
        std::string der;
        std::optional<std::string> key;
        bool present = true;
        bool readable = true;
        bool keyReadable = true;
    };
    Certificate* find(const std::string& id);
    std::string add(const std::string& der, std::optional<std::string> key);

    std::vector<Certificate> certificates_;  // in arrival order, deleted ones kept for re-adding
    std::map<std::string, Access> keys_;
    int nextId_ = 1;
    bool interactionAllowed_ = true;
};

}  // namespace vorrel::platform::fake
