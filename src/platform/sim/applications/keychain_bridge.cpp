#include "platform/sim/applications/keychain_bridge.hpp"

#include <cert.h>
#include <certdb.h>
#include <keyhi.h>
#include <nss.h>
#include <openssl/evp.h>
#include <pk11pub.h>
#include <prerror.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "core/ascii.hpp"
#include "platform/posix/posix_files.hpp"
#include "platform/sim/keychain/sim_keychain.hpp"

namespace vorrel::platform::sim {

namespace {

std::string sha256Hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 failed");
    return core::encodeHex(std::string_view(reinterpret_cast<char*>(digest), length));
}

struct KeychainIdentity {
    std::string fingerprint;
    std::string certificateDer;
    std::string privateKeyDer;  // PKCS#8
};

// The identities of the keychain stand-in, read through its own interface; the private key is
// the key item's file of the store (the stand-in keeps no other form of it).
std::vector<KeychainIdentity> keychainIdentities(const Path& home) {
    posix::PosixFiles files;
    SimKeychain keychain(files, home);
    std::vector<IdentityRef> identities;
    const int status = keychain.copyIdentities(identities);
    if (status == kStatusItemNotFound) return {};
    if (status != kStatusSuccess) throw std::runtime_error("keychain listing failed: " + std::to_string(status));
    std::vector<KeychainIdentity> found;
    for (const auto& identity : identities) {
        CertificateRef certificate;
        KeyRef key;
        if (keychain.copyCertificate(identity, certificate) != kStatusSuccess ||
            keychain.copyPrivateKey(identity, key) != kStatusSuccess)
            continue;
        KeychainIdentity item;
        item.certificateDer = keychain.certificateData(certificate);
        item.fingerprint = sha256Hex(item.certificateDer);
        item.privateKeyDer = files.read(keychain.directory() / ("key-" + key.id + ".p8"));
        found.push_back(std::move(item));
    }
    return found;
}

template <typename T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* pointer) const { Free(pointer); }
};
template <typename T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, Deleter<T, Free>>;

void freeItem(SECItem* item) { SECITEM_FreeItem(item, PR_TRUE); }
using OwnedCertificate = Owned<CERTCertificate, CERT_DestroyCertificate>;
using OwnedCertificates = Owned<CERTCertList, CERT_DestroyCertList>;
using OwnedPrivateKey = Owned<SECKEYPrivateKey, SECKEY_DestroyPrivateKey>;
using OwnedPublicKey = Owned<SECKEYPublicKey, SECKEY_DestroyPublicKey>;
using OwnedSlot = Owned<PK11SlotInfo, PK11_FreeSlot>;
using OwnedItem = Owned<SECItem, freeItem>;

// The error of a failed NSS call, with NSS's name for the reason.
std::runtime_error nssError(const std::string& what) {
    const PRErrorCode code = PR_GetError();
    const char* name = PR_ErrorToName(code);
    return std::runtime_error(what + " failed (" + (name != nullptr ? name : std::to_string(code)) + ")");
}

void need(bool done, const std::string& what) {
    if (!done) throw nssError(what);
}

SECItem itemOf(const std::string& bytes) {
    return {siBuffer, reinterpret_cast<unsigned char*>(const_cast<char*>(bytes.data())),
            static_cast<unsigned int>(bytes.size())};
}

// The database of a home opened by NSS in this process for the object's life: the folder (mode
// 700) and the database (empty password) are made when missing, as `certutil -N
// --empty-password` makes them. NSS is shut down at the end, every certificate, key and slot of
// it released by then, so that a program started next opens the database cleanly. NSS serves
// one database per process: it must not be initialised already.
class NssDatabase {
public:
    enum class Use { readOnly, readWrite };
    NssDatabase(const Path& home, Use use) {
        if (NSS_IsInitialized()) throw std::runtime_error("NSS is already initialised in this process");
        const Path folder = nssDatabaseOf(home);
        if (use == Use::readWrite) {
            std::filesystem::create_directories(folder);
            std::filesystem::permissions(folder, std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::replace);
        }
        const std::string configuration = "sql:" + folder.string();
        need(NSS_Initialize(configuration.c_str(), "", "", SECMOD_DB,
                            NSS_INIT_NOROOTINIT | (use == Use::readOnly ? NSS_INIT_READONLY : 0)) == SECSuccess,
             "NSS_Initialize of " + configuration);
        slot_.reset(PK11_GetInternalKeySlot());
        try {
            need(slot_ != nullptr, "PK11_GetInternalKeySlot");
            if (use == Use::readWrite) {
                if (PK11_NeedUserInit(slot_.get())) need(PK11_InitPin(slot_.get(), nullptr, "") == SECSuccess, "PK11_InitPin");
                need(PK11_Authenticate(slot_.get(), PR_TRUE, nullptr) == SECSuccess, "PK11_Authenticate");
            }
        } catch (...) {
            close();
            throw;
        }
    }
    ~NssDatabase() { close(); }
    NssDatabase(const NssDatabase&) = delete;
    NssDatabase& operator=(const NssDatabase&) = delete;

    PK11SlotInfo* slot() const { return slot_.get(); }

private:
    void close() {
        slot_.reset();
        NSS_Shutdown();
    }
    OwnedSlot slot_;
};

// A certificate of the database: its nickname, and whether the database holds its private key.
struct NssEntry {
    std::string nickname;
    bool withKey = false;
    OwnedCertificate certificate;
};

std::vector<NssEntry> nssListing(const NssDatabase& database) {
    std::vector<NssEntry> entries;
    OwnedCertificates certificates(PK11_ListCertsInSlot(database.slot()));
    need(certificates != nullptr, "PK11_ListCertsInSlot");
    for (CERTCertListNode* node = CERT_LIST_HEAD(certificates.get()); !CERT_LIST_END(node, certificates.get());
         node = CERT_LIST_NEXT(node)) {
        if (node->cert->nickname == nullptr) continue;
        NssEntry entry;
        entry.nickname = node->cert->nickname;
        entry.withKey = OwnedPrivateKey(PK11_FindPrivateKeyFromCert(database.slot(), node->cert, nullptr)) != nullptr;
        entry.certificate.reset(CERT_DupCertificate(node->cert));
        entries.push_back(std::move(entry));
    }
    return entries;
}

// The public value NSS derives a key's id from (CKA_ID of the key and of its certificate).
const SECItem& publicValueOf(const SECKEYPublicKey& key) {
    switch (key.keyType) {
        case rsaKey: return key.u.rsa.modulus;
        case ecKey: return key.u.ec.publicValue;
        case dsaKey: return key.u.dsa.publicValue;
        default: throw std::runtime_error("unsupported key type " + std::to_string(key.keyType));
    }
}

// Puts the identity into the database under `nickname`: its private key (unless the database
// holds it already, as for a second certificate on a shared key or a certificate that stayed
// without it), then its certificate, which NSS pairs with the key by their common id.
void importIdentity(const NssDatabase& database, const KeychainIdentity& identity, const std::string& nickname) {
    const std::string which = " of " + identity.fingerprint;
    SECItem certificateItem = itemOf(identity.certificateDer);
    OwnedCertificate certificate(
        CERT_NewTempCertificate(CERT_GetDefaultCertDB(), &certificateItem, nullptr, PR_FALSE, PR_TRUE));
    need(certificate != nullptr, "CERT_NewTempCertificate" + which);
    OwnedPublicKey publicKey(CERT_ExtractPublicKey(certificate.get()));
    need(publicKey != nullptr, "CERT_ExtractPublicKey" + which);
    SECItem publicValue = publicValueOf(*publicKey);
    OwnedItem keyId(PK11_MakeIDFromPubKey(&publicValue));
    need(keyId != nullptr, "PK11_MakeIDFromPubKey" + which);

    OwnedPrivateKey imported;
    if (OwnedPrivateKey(PK11_FindKeyByKeyID(database.slot(), keyId.get(), nullptr)) == nullptr) {
        SECItem keyItem = itemOf(identity.privateKeyDer);
        SECItem nicknameItem = itemOf(nickname);
        SECKEYPrivateKey* key = nullptr;
        need(PK11_ImportDERPrivateKeyInfoAndReturnKey(database.slot(), &keyItem, &nicknameItem, &publicValue, PR_TRUE,
                                                      PR_TRUE, KU_ALL, &key, nullptr) == SECSuccess &&
                 key != nullptr,
             "PK11_ImportDERPrivateKeyInfoAndReturnKey" + which);
        imported.reset(key);
    }
    if (PK11_ImportCert(database.slot(), certificate.get(), CK_INVALID_HANDLE, nickname.c_str(), PR_FALSE) != SECSuccess) {
        const auto error = nssError("PK11_ImportCert" + which);
        // No key of this run stays without its certificate.
        if (imported) PK11_DeleteTokenPrivateKey(imported.release(), PR_TRUE);
        throw error;
    }
}

}  // namespace

Path nssDatabaseOf(const Path& home) { return home / ".pki/nssdb"; }

std::vector<std::string> nssNicknames(const Path& home) {
    const NssDatabase database(home, NssDatabase::Use::readOnly);
    std::vector<std::string> nicknames;
    for (auto& entry : nssListing(database)) nicknames.push_back(std::move(entry.nickname));
    return nicknames;
}

void addNssTrustAnchor(const Path& home, const std::string& nickname, const Path& caFile) {
    posix::PosixFiles files;
    std::string pem = files.read(caFile);
    const NssDatabase database(home, NssDatabase::Use::readWrite);
    OwnedCertificate certificate(CERT_DecodeCertFromPackage(pem.data(), static_cast<int>(pem.size())));
    need(certificate != nullptr, "CERT_DecodeCertFromPackage of " + caFile.string());
    need(PK11_ImportCert(database.slot(), certificate.get(), CK_INVALID_HANDLE, nickname.c_str(), PR_FALSE) ==
             SECSuccess,
         "PK11_ImportCert of " + caFile.string());
    CERTCertTrust trust;
    need(CERT_DecodeTrustString(&trust, "C,,") == SECSuccess, "CERT_DecodeTrustString");
    need(CERT_ChangeCertTrust(CERT_GetDefaultCertDB(), certificate.get(), &trust) == SECSuccess,
         "CERT_ChangeCertTrust of " + caFile.string());
}

BridgeResult bridgeKeychainToNss(const Path& home) {
    const NssDatabase database(home, NssDatabase::Use::readWrite);
    BridgeResult result;
    const auto identities = keychainIdentities(home);
    for (const auto& identity : identities) result.identities.push_back(identity.fingerprint);
    const auto inKeychain = [&](const std::string& fingerprint) {
        return std::find(result.identities.begin(), result.identities.end(), fingerprint) != result.identities.end();
    };

    // The bridged certificates in the database, with their keys and without (a key can be taken
    // out alone).
    const std::string prefix = kBridgedNicknamePrefix;
    std::vector<std::string> whole;
    {
        const auto entries = nssListing(database);
        for (const auto& entry : entries) {
            if (entry.nickname.rfind(prefix, 0) != 0) continue;
            const std::string fingerprint = entry.nickname.substr(prefix.size());
            if (inKeychain(fingerprint)) {
                if (entry.withKey) whole.push_back(fingerprint);
                continue;
            }
            // The certificate goes with its key (a key another certificate uses stays); a
            // certificate without a key goes alone, as one does whose key would not go.
            if (!entry.withKey || PK11_DeleteTokenCertAndKey(entry.certificate.get(), nullptr) != SECSuccess)
                need(SEC_DeletePermCertificate(entry.certificate.get()) == SECSuccess,
                     "SEC_DeletePermCertificate of " + entry.nickname);
            result.removed.push_back(fingerprint);
        }
        // The listing's certificates are released here, before any import.
    }

    // Removals first: NSS gives a certificate the nickname of one of the same subject it already
    // holds, so a renewal must find the certificate it replaces gone. A certificate there without
    // its key gets it back from the import.
    for (const auto& identity : identities) {
        if (std::find(whole.begin(), whole.end(), identity.fingerprint) != whole.end()) continue;
        importIdentity(database, identity, prefix + identity.fingerprint);
        result.imported.push_back(identity.fingerprint);
    }
    return result;
}

}  // namespace vorrel::platform::sim
