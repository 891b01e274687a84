#pragma once
// The user's keychain, reduced to what the agent does with it. Statuses are those of macOS:
// 0 success, -25300 item not found, -25293 authorisation failed, others refusals.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vorrel::platform {

inline constexpr int kStatusSuccess = 0;
inline constexpr int kStatusItemNotFound = -25300;
inline constexpr int kStatusAuthFailed = -25293;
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

    // Imports a PKCS#12 file into the default keychain, giving its private key `access` when
    // the key is new (a key item already there keeps its own). When the certificate of the
    // file's key is in the keychain already, the status is -25299 and nothing is imported. At
    // status 0, `added` names the items this call created; otherwise it is empty.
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
    // `password` points at `length` bytes followed by one zero byte.
    [[nodiscard]] virtual std::optional<int> setAccessWithPassword(const KeyRef& key, const Access& access,
                                                     std::uint32_t length, const char* password) = 0;
    virtual void setUserInteractionAllowed(bool allowed) = 0;
};

}  // namespace vorrel::platform
