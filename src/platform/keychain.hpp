#pragma once
// The user's keychain, reduced to what the agent does with it. Statuses are those of macOS:
// 0 success, -25300 item not found, -25293 authorisation failed, -25264 a PKCS#12 file whose
// MAC did not check out, -25308 the keychain is locked and user interaction is off, others
// refusals.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vorrel::platform {

inline constexpr int kStatusSuccess = 0;
inline constexpr int kStatusItemNotFound = -25300;
inline constexpr int kStatusAuthFailed = -25293;
// errSecPkcs12VerifyFailure: the MAC of a PKCS#12 file did not check out.
inline constexpr int kStatusPkcs12VerifyFailure = -25264;
inline constexpr int kStatusParam = -50;
inline constexpr int kStatusDecode = -26275;
inline constexpr int kStatusInteractionNotAllowed = -25308;
inline constexpr int kStatusDuplicateItem = -25299;
inline constexpr int kStatusIO = -36;

inline constexpr const char* kAuthorizationSign = "ACLAuthorizationSign";
inline constexpr const char* kAuthorizationPartitionID = "ACLAuthorizationPartitionID";

// Opaque handles. Two handles name the same item exactly when their ids are equal.
struct IdentityRef { std::string id; };
struct CertificateRef { std::string id; };
struct KeyRef {
    std::string id;
    bool operator==(const KeyRef&) const = default;
};

// One access-control-list entry of a key's access object.
struct AclEntry {
    std::vector<std::string> authorizations;
    // Identity data of the applications allowed; none means any application.
    std::optional<std::vector<std::string>> applications;
    std::string description;
    std::uint32_t promptSelector = 0;
    bool operator==(const AclEntry&) const = default;
};

// An access object: an ordered list of entries, as on the key item.
struct Access {
    std::string descriptor;
    std::vector<AclEntry> entries;
    bool operator==(const Access&) const = default;
};

// The items one import put into the keychain: only those that were not there before it. An
// item of the file that the keychain already held (a duplicate) is not listed; the import left
// it as it was.
struct ImportedItems {
    std::vector<CertificateRef> certificates;
    std::vector<KeyRef> keys;
};

class Keychain {
public:
    virtual ~Keychain() = default;

    // All identities of the user's keychains, in the keychain's order.
    [[nodiscard]] virtual int copyIdentities(std::vector<IdentityRef>& identities) = 0;
    [[nodiscard]] virtual int copyCertificate(const IdentityRef& identity, CertificateRef& certificate) = 0;
    virtual std::optional<std::string> commonName(const CertificateRef& certificate) = 0;
    virtual std::string certificateData(const CertificateRef& certificate) = 0;  // DER
    [[nodiscard]] virtual int copyPrivateKey(const IdentityRef& identity, KeyRef& key) = 0;

    // Imports a PKCS#12 file into the default keychain. A private key that is new gets the
    // entries of `access`, and a partition entry (the one securityd checks every caller
    // against) that lists only the importing program's partition: a partition entry inside
    // `access` is kept as an ordinary entry, which securityd never consults. A key item already
    // there keeps its own access. Items of the file that the keychain holds already are
    // skipped: importing a file whose items are all there answers 0 with nothing in `added`.
    // A wrong pass phrase answers -25264 up to macOS 14 and -25293 from 15; up to 14, a file
    // in OpenSSL 3's default form (PBES2 with AES, a SHA-256 MAC) answers -25264 whatever the
    // pass phrase. A locked keychain answers -25308 while user interaction is off. At status
    // 0, `added` names the items this call created; otherwise it is empty.
    [[nodiscard]] virtual int importPkcs12(std::string_view pkcs12, std::string_view passphrase, const Access& access,
                             ImportedItems& added) = 0;
    // Deletes the certificate item only; its private key stays.
    [[nodiscard]] virtual int deleteCertificate(const CertificateRef& certificate) = 0;
    // Deletes a private key item; certificates of that key stay, as certificates without a key.
    [[nodiscard]] virtual int deleteKey(const KeyRef& key) = 0;
    // Puts a deleted certificate item back.
    [[nodiscard]] virtual int addCertificate(const CertificateRef& certificate) = 0;

    [[nodiscard]] virtual int copyAccess(const KeyRef& key, Access& access) = 0;
    // SecKeychainItemSetAccessWithPassword. None when the operation is not available.
    // `password` points at `length` bytes followed by one zero byte. A write that changes the
    // key's partition entry needs the keychain's password (-25293 otherwise; a keychain has an
    // empty one only when its owner chose so); a locked keychain answers -25308 while user
    // interaction is off.
    [[nodiscard]] virtual std::optional<int> setAccessWithPassword(const KeyRef& key, const Access& access,
                                                     std::uint32_t length, const char* password) = 0;
    virtual void setUserInteractionAllowed(bool allowed) = 0;
};

}  // namespace vorrel::platform
