#pragma once
// The user's keychain through the Security framework. Every status is macOS's own, passed on
// unchanged. Handles are ids into a table of the references this object has handed out; they
// stay valid for its lifetime (one agent process). Keys are kept once per key item, told by
// their application label (references to one item from two listings are not CFEqual), so two
// identities of one key give the same KeyRef.

#include <Security/SecAccess.h>
#include <Security/SecBase.h>
#include <Security/SecKeychain.h>

#include <map>
#include <string>
#include <vector>

#include "platform/keychain.hpp"
#include "platform/macos/cf_ref.hpp"

namespace vorrel::platform::macos {

class MacKeychain : public Keychain {
public:
    // The user's keychains: identities are searched where the system searches by default, and
    // imports go into the default keychain.
    MacKeychain() = default;
    // One keychain only, for both (the contract tests use a keychain of their own so that the
    // user's keychains are never touched).
    explicit MacKeychain(CFRef<SecKeychainRef> only) : only_(std::move(only)) {}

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
    std::string remember(CFRef<CFTypeRef> reference);
    // The id of a key: the one already handed out for the same key item (its application
    // label), or a new one.
    std::string keyId(CFRef<CFTypeRef> key);
    // Every item of a class (kSecClassCertificate, kSecClassKey) in the keychains searched.
    std::vector<CFRef<CFTypeRef>> allItems(CFStringRef itemClass) const;
    // The reference behind an id when it is of that type; null otherwise.
    CFTypeRef lookup(const std::string& id, CFTypeID type) const;

    CFRef<SecKeychainRef> only_;
    std::vector<CFRef<CFTypeRef>> handles_;
    std::map<std::string, std::string> keyIds_;  // application label → id
};

}  // namespace vorrel::platform::macos
