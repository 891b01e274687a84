#include "platform/fake/memory_keychain.hpp"

#include <openssl/crypto.h>

#include <stdexcept>

#include "core/ascii.hpp"
#include "core/plist.hpp"
#include "platform/sim/keychain/pkcs12_reader.hpp"

namespace vorrel::platform::fake {

namespace {

// The name an import gives the key of a certificate: its public key's digest, as in the
// file-backed store. None for bytes that are no certificate.
std::optional<std::string> keyNameOf(const std::string& certificateDer) {
    const std::optional<std::string> publicKey = sim::certificatePublicKey(certificateDer);
    if (!publicKey) return std::nullopt;
    return "key-" + sim::sha256Hex(*publicKey);
}

}  // namespace

MemoryKeychain::Certificate* MemoryKeychain::find(const std::string& id) {
    for (Certificate& certificate : certificates_)
        if (certificate.id == id) return &certificate;
    return nullptr;
}

std::string MemoryKeychain::add(const std::string& der, std::optional<std::string> key) {
    Certificate certificate;
    certificate.id = "certificate-" + std::to_string(nextId_++);
    certificate.der = der;
    certificate.key = std::move(key);
    certificates_.push_back(certificate);
    return certificate.id;
}

std::string MemoryKeychain::addIdentity(const std::string& certificateDer, const std::string& key, const Access& access) {
    keys_.try_emplace(key, access);
    return add(certificateDer, key);
}

std::string MemoryKeychain::addPlainCertificate(const std::string& certificateDer) {
    return add(certificateDer, keyNameOf(certificateDer));
}

void MemoryKeychain::breakCertificate(const std::string& identity) {
    Certificate* certificate = find(identity);
    if (certificate == nullptr) throw std::invalid_argument("no such identity: " + identity);
    certificate->readable = false;
}

void MemoryKeychain::breakPrivateKey(const std::string& identity) {
    Certificate* certificate = find(identity);
    if (certificate == nullptr) throw std::invalid_argument("no such identity: " + identity);
    certificate->keyReadable = false;
}

std::optional<Access> MemoryKeychain::accessOf(const std::string& key) const {
    auto found = keys_.find(key);
    if (found == keys_.end()) return std::nullopt;
    return found->second;
}

std::vector<std::string> MemoryKeychain::keyNames() const {
    std::vector<std::string> names;
    for (const auto& [name, access] : keys_) names.push_back(name);
    return names;
}

std::vector<std::string> MemoryKeychain::itemNames() const {
    std::vector<std::string> names;
    for (const Certificate& certificate : certificates_)
        if (certificate.present) names.push_back("certificate " + sim::sha256Hex(certificate.der));
    for (const auto& [name, access] : keys_) names.push_back("key " + name);
    return names;
}

int MemoryKeychain::copyIdentities(std::vector<IdentityRef>& identities) {
    identities.clear();
    if (listingStatus != kStatusSuccess) return listingStatus;
    for (const Certificate& certificate : certificates_)
        if (certificate.present && certificate.key && keys_.contains(*certificate.key)) identities.push_back({certificate.id});
    return identities.empty() ? kStatusItemNotFound : kStatusSuccess;
}

int MemoryKeychain::copyCertificate(const IdentityRef& identity, CertificateRef& certificate) {
    const Certificate* found = find(identity.id);
    if (found == nullptr || !found->present || !found->readable || !found->key) return kStatusItemNotFound;
    certificate = {found->id};
    return kStatusSuccess;
}

std::optional<std::string> MemoryKeychain::commonName(const CertificateRef& certificate) {
    const Certificate* found = find(certificate.id);
    if (found == nullptr) return std::nullopt;
    return sim::certificateCommonName(found->der);
}

std::string MemoryKeychain::certificateData(const CertificateRef& certificate) {
    const Certificate* found = find(certificate.id);
    return found == nullptr ? std::string() : found->der;
}

int MemoryKeychain::copyPrivateKey(const IdentityRef& identity, KeyRef& key) {
    const Certificate* found = find(identity.id);
    if (found == nullptr || !found->key || !found->keyReadable || !keys_.contains(*found->key)) return kStatusItemNotFound;
    key = {*found->key};
    return kStatusSuccess;
}

int MemoryKeychain::importPkcs12(std::string_view pkcs12, std::string_view passphrase, const Access& access,
                                 ImportedItems& added) {
    added = {};
    imports.push_back(pkcs12.size());
    importDigests.push_back(sim::sha256Hex(pkcs12));
    if (locked && !interactionAllowed_) return kStatusInteractionNotAllowed;
    sim::Pkcs12Identity contents;
    if (const int status = sim::readPkcs12(pkcs12, passphrase, contents, sim::pkcs12ReadingOf(macosVersion));
        status != kStatusSuccess)
        return status;
    const auto present = [&](const std::string& der) {
        for (const Certificate& certificate : certificates_)
            if (certificate.present && certificate.der == der) return true;
        return false;
    };
    // The key's name is its public key's digest, as in the file-backed store; the key itself
    // is not needed by anything and is wiped with `contents`.
    const std::string key = "key-" + sim::sha256Hex(contents.publicKey);
    Access keyAccess = access;
    keyAccess.entries.push_back(AclEntry{{kAuthorizationPartitionID}, std::nullopt,
                                         core::encodeHex(core::plistXml(core::Json{{"Partitions", core::Json::array({importerPartition})}})),
                                         0});
    if (keys_.try_emplace(key, std::move(keyAccess)).second) added.keys.push_back({key});
    if (!present(contents.certificate)) added.certificates.push_back({add(contents.certificate, key)});
    for (const std::string& other : contents.others)
        if (!present(other)) added.certificates.push_back({add(other, keyNameOf(other))});
    return kStatusSuccess;
}

int MemoryKeychain::deleteCertificate(const CertificateRef& certificate) {
    deletions.push_back(certificate.id);
    if (deleteStatus) return *deleteStatus;
    Certificate* found = find(certificate.id);
    if (found == nullptr || !found->present) return kStatusItemNotFound;
    found->present = false;
    return kStatusSuccess;
}

int MemoryKeychain::deleteKey(const KeyRef& key) {
    keyDeletions.push_back(key.id);
    if (deleteStatus) return *deleteStatus;
    return keys_.erase(key.id) == 1 ? kStatusSuccess : kStatusItemNotFound;
}

int MemoryKeychain::addCertificate(const CertificateRef& certificate) {
    readds.push_back(certificate.id);
    Certificate* found = find(certificate.id);
    if (found == nullptr) return kStatusItemNotFound;
    if (found->present) return kStatusDuplicateItem;
    found->present = true;
    return kStatusSuccess;
}

int MemoryKeychain::copyAccess(const KeyRef& key, Access& access) {
    auto found = keys_.find(key.id);
    if (found == keys_.end()) return kStatusItemNotFound;
    access = found->second;
    return kStatusSuccess;
}

std::optional<int> MemoryKeychain::setAccessWithPassword(const KeyRef& key, const Access& access, std::uint32_t length,
                                                         const char* password) {
    if (!accessWritesAvailable) return std::nullopt;
    AccessWrite write{key.id, length, password != nullptr && password[length] == '\0', kStatusSuccess};
    auto found = keys_.find(key.id);
    if (password == nullptr && length > 0) write.status = kStatusParam;
    else if (locked && !interactionAllowed_) write.status = kStatusInteractionNotAllowed;
    else if (found == keys_.end()) write.status = kStatusItemNotFound;
    // The expected password is looked at where it is, never copied.
    else if (const std::string* expected = keyPasswords.contains(key.id) ? &keyPasswords.at(key.id)
                                           : accessPassword                ? &*accessPassword
                                                                           : nullptr;
             expected && (length != expected->size() || CRYPTO_memcmp(expected->data(), password, length) != 0))
        write.status = kStatusAuthFailed;
    else if (refuseAccessWrites != kStatusSuccess) write.status = refuseAccessWrites;
    else if (storeAccessWrites) found->second = access;
    accessWrites.push_back(write);
    return write.status;
}

void MemoryKeychain::setUserInteractionAllowed(bool allowed) {
    interactionAllowed_ = allowed;
    interactionChanges.push_back(allowed);
}

}  // namespace vorrel::platform::fake
