#include "platform/sim/keychain/sim_keychain.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

#include "core/ascii.hpp"
#include "core/base64.hpp"
#include "core/json.hpp"
#include "core/macos_version.hpp"
#include "core/plist.hpp"
#include "platform/sim/keychain/pkcs12_reader.hpp"

namespace vorrel::platform::sim {

namespace {

using Json = nlohmann::json;

constexpr const char* kCertificatePrefix = "certificate-";
constexpr const char* kItemSuffix = ".json";

bool isItemId(const std::string& id) {
    return id.size() == 64 && std::all_of(id.begin(), id.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// The certificate id in an item file's name; none for any other file (a temporary file of an
// atomic write, the settings, a key item).
std::optional<std::string> certificateIdIn(const std::string& name) {
    const std::string_view prefix = kCertificatePrefix, suffix = kItemSuffix;
    if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix))
        return std::nullopt;
    std::string id = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    if (!isItemId(id)) return std::nullopt;
    return id;
}

// Only the store's own items are decoded here; anything else in them is damage.
std::string decodeBase64(const std::string& text) {
    std::optional<std::string> bytes = core::decodeBase64(text);
    if (!bytes) throw Json::other_error::create(501, "damaged base64 in a keychain item", nullptr);
    return *bytes;
}

Json accessJson(const Access& access) {
    Json entries = Json::array();
    for (const AclEntry& entry : access.entries) {
        Json applications = nullptr;
        if (entry.applications) {
            applications = Json::array();
            for (const std::string& application : *entry.applications) applications.push_back(core::encodeBase64(application));
        }
        entries.push_back({{"authorizations", entry.authorizations},
                           {"applications", applications},
                           {"description", entry.description},
                           {"promptSelector", entry.promptSelector}});
    }
    return {{"descriptor", access.descriptor}, {"entries", entries}};
}

// Fails with a JSON error when the item is damaged.
Access accessFrom(const Json& value) {
    Access access;
    access.descriptor = value.at("descriptor").get<std::string>();
    for (const Json& item : value.at("entries")) {
        AclEntry entry;
        entry.authorizations = item.at("authorizations").get<std::vector<std::string>>();
        const Json& applications = item.at("applications");
        if (!applications.is_null()) {
            entry.applications.emplace();
            for (const Json& application : applications) entry.applications->push_back(decodeBase64(application.get<std::string>()));
        }
        entry.description = item.at("description").get<std::string>();
        entry.promptSelector = item.at("promptSelector").get<std::uint32_t>();
        access.entries.push_back(std::move(entry));
    }
    return access;
}

// A file error is the keychain's I/O failure and a damaged item its decode failure; the
// Security framework answers statuses, it does not throw.
template <class Operation>
int guarded(Operation&& operation) {
    try {
        return operation();
    } catch (const FileError&) {
        return kStatusIO;
    } catch (const Json::exception&) {
        return kStatusDecode;
    }
}

}  // namespace

SimKeychain::SimKeychain(Files& files, Path home, Path systemRoot, CodeSigning* importer)
    : files_(files), directory_(directoryFor(home)), systemRoot_(std::move(systemRoot)), importer_(importer) {}

std::string SimKeychain::importerPartition() {
    const std::optional<SigningInformation> signing = importer_ ? importer_->ownSigningInformation() : std::nullopt;
    if (signing && signing->teamIdentifier && !signing->teamIdentifier->empty()) return "teamid:" + *signing->teamIdentifier;
    if (signing && signing->codeDirectoryHash && !signing->codeDirectoryHash->empty())
        return "cdhash:" + core::encodeHex(*signing->codeDirectoryHash);
    return kUnsignedPartition;
}

SimKeychain::~SimKeychain() = default;

// Item names are plain file names: joined to the folder's text as they are.
Path SimKeychain::itemPath(std::string_view prefix, const std::string& id, std::string_view suffix) const {
    std::string path;
    path.reserve(directory_.native().size() + 1 + prefix.size() + id.size() + suffix.size());
    path.append(directory_.native()).append("/").append(prefix).append(id).append(suffix);
    return Path(std::move(path));
}
Path SimKeychain::certificatePath(const std::string& id) const { return itemPath(kCertificatePrefix, id, kItemSuffix); }
Path SimKeychain::keyPath(const std::string& id) const { return itemPath("key-", id, kItemSuffix); }
Path SimKeychain::privateKeyPath(const std::string& id) const { return itemPath("key-", id, ".p8"); }

void SimKeychain::ensureDirectory() { files_.createDirectories(directory_, 0700); }

void SimKeychain::configure(const SimKeychainSettings& settings) {
    Json value = Json::object();
    if (settings.accessPassword) value["accessPassword"] = std::string(settings.accessPassword->view());
    if (settings.emptyPassword) value["emptyPassword"] = true;
    if (settings.locked) value["locked"] = true;
    if (settings.refuseAccessWrites != 0) value["refuseAccessWrites"] = settings.refuseAccessWrites;
    if (settings.accessWritesUnavailable) value["accessWritesUnavailable"] = true;
    if (settings.listingStatus != 0) value["listingStatus"] = settings.listingStatus;
    ensureDirectory();
    std::string bytes = value.dump();
    files_.writeAtomically(directory_ / "settings.json", bytes, 0600);
    // Written by a test or the demo for the store to read; not left in memory either.
    wipe(bytes);
    if (auto written = value.find("accessPassword"); written != value.end()) wipe(written->get_ref<std::string&>());
}

std::optional<SimKeychainSettings> SimKeychain::settings() {
    const Path path = directory_ / "settings.json";
    std::optional<SimKeychainSettings> settings(std::in_place);
    if (!files_.exists(path)) return settings;
    // The file may name the password: read into wiping storage only.
    try {
        std::string read = files_.read(path);
        core::Secret bytes(read);
        wipe(read);
        const core::WipingJson value = core::parseWipingJson(bytes.view());
        if (!value.is_object()) return std::nullopt;
        if (auto found = value.find("accessPassword"); found != value.end())
            settings->accessPassword.emplace(found->get_ref<const core::WipingString&>());
        settings->emptyPassword = value.value("emptyPassword", false);
        settings->locked = value.value("locked", false);
        settings->refuseAccessWrites = value.value("refuseAccessWrites", 0);
        settings->accessWritesUnavailable = value.value("accessWritesUnavailable", false);
        settings->listingStatus = value.value("listingStatus", 0);
        return settings;
    } catch (const FileError&) {
        return std::nullopt;
    } catch (const Json::exception&) {
        return std::nullopt;
    }
}

bool SimKeychain::settled(const FileStamp& stamp) const {
    const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    return std::chrono::nanoseconds(stamp.changed) <= now - settled_;
}

const SimKeychain::Certificate& SimKeychain::readCertificate(const std::string& id) {
    // Every listing looks at each item afresh. Items are only ever replaced whole (a new file)
    // or removed, so an item file with the stamp it had when this object read it still holds
    // those bytes. The stamp is taken before the read, so a file replaced meanwhile is read
    // again next time; and it is trusted only when the file had been left alone for a while
    // when it was read: file times move in coarse ticks, and a file replaced within the tick
    // of its predecessor, under a reused inode number, would carry the same stamp. Bytes
    // already decoded and checked are not decoded and checked again.
    const auto found = known_.find(id);
    const bool known = found != known_.end();
    const Path made = known ? Path() : certificatePath(id);  // a known item keeps its path
    const Path& path = known ? found->second.path : made;
    std::optional<FileStamp> stamp = files_.stamp(path);
    if (known && stamp && found->second.stamp == stamp) return found->second;
    std::string bytes = files_.read(path);
    if (stamp && !settled(*stamp)) stamp.reset();
    if (known && found->second.item == bytes) {
        found->second.stamp = stamp;
        return found->second;
    }
    const Json item = Json::parse(bytes);
    Certificate certificate{decodeBase64(item.at("der").get<std::string>()), item.at("key").get<std::string>(),
                            item.at("sequence").get<long long>(), std::move(bytes), stamp, path};
    if (sha256Hex(certificate.der) != id) throw Json::other_error::create(501, "keychain item under a wrong name", nullptr);
    return known_[id] = std::move(certificate);
}

void SimKeychain::writeCertificate(const std::string& id, const Certificate& certificate) {
    const Json item = {{"der", core::encodeBase64(certificate.der)}, {"key", certificate.key}, {"sequence", certificate.sequence}};
    std::string bytes = item.dump();
    Path path = certificatePath(id);
    files_.writeAtomically(path, bytes, 0600);
    Certificate& known = known_[id] = certificate;
    known.item = std::move(bytes);
    known.stamp.reset();  // read again before it is trusted
    known.path = std::move(path);
}

long long SimKeychain::nextSequence() {
    long long highest = 0;
    for (const auto& [id, certificate] : known_) highest = std::max(highest, certificate.sequence);
    for (const std::string& name : files_.list(directory_))
        if (const auto id = certificateIdIn(name)) highest = std::max(highest, readCertificate(*id).sequence);
    return highest + 1;
}

int SimKeychain::copyIdentities(std::vector<IdentityRef>& identities) {
    identities.clear();
    const auto knobs = settings();
    if (!knobs) return kStatusDecode;
    if (knobs->listingStatus != 0) return knobs->listingStatus;
    return guarded([&] {
        // The same folder with the same stamp holds the same names and the same item files:
        // items are only created, replaced whole (renamed over) or removed, and each of these
        // moves the folder's times. The stamp was taken before the last listing looked, and it
        // is kept only when the folder had been left alone for a while then, so a change within
        // the same clock tick as the stamp cannot hide behind it.
        const std::optional<FileStamp> folder = files_.stamp(directory_);
        if (folder && lastListing_ && lastListing_->folder == *folder) {
            identities = lastListing_->identities;
            return identities.empty() ? kStatusItemNotFound : kStatusSuccess;
        }
        lastListing_.reset();
        if (!files_.isDirectory(directory_)) return kStatusItemNotFound;
        std::vector<std::pair<long long, std::string>> found;
        // The folder's names tell which key items are there, as of this listing.
        const std::vector<std::string> names = files_.list(directory_);
        const std::set<std::string_view> present(names.begin(), names.end());
        for (const std::string& name : names) {
            const auto id = certificateIdIn(name);
            if (!id) continue;
            const Certificate& certificate = readCertificate(*id);
            if (isItemId(certificate.key) && present.contains(std::string("key-") + certificate.key + kItemSuffix))
                found.emplace_back(certificate.sequence, *id);
        }
        std::sort(found.begin(), found.end());
        for (const auto& [sequence, id] : found) {
            identities.push_back({id});
            listed_.insert(id);
        }
        if (folder && settled(*folder)) lastListing_ = Listing{*folder, identities};
        return identities.empty() ? kStatusItemNotFound : kStatusSuccess;
    });
}

int SimKeychain::copyCertificate(const IdentityRef& identity, CertificateRef& certificate) {
    // An identity handed out by a listing holds its certificate, as an identity reference does
    // on macOS: copying the certificate out of it does not go back to the store.
    if (listed_.contains(identity.id)) {
        certificate = {identity.id};
        return kStatusSuccess;
    }
    return guarded([&] {
        if (!isItemId(identity.id) || !files_.exists(certificatePath(identity.id))) return kStatusItemNotFound;
        // An item's name is the digest of its certificate, whose key names the key item: what
        // this object has read of it (the listing just did) is what the file holds.
        const auto known = known_.find(identity.id);
        const std::string key = known != known_.end() ? known->second.key : readCertificate(identity.id).key;
        if (!isItemId(key) || !files_.exists(keyPath(key))) return kStatusItemNotFound;
        certificate = {identity.id};
        return kStatusSuccess;
    });
}

const SimKeychain::Certificate* SimKeychain::knownCertificate(const std::string& id) {
    if (auto found = known_.find(id); found != known_.end()) return &found->second;
    try {
        if (!isItemId(id) || !files_.exists(certificatePath(id))) return nullptr;
        readCertificate(id);
        return &known_.at(id);
    } catch (const FileError&) {
        return nullptr;
    } catch (const Json::exception&) {
        return nullptr;
    }
}

std::optional<std::string> SimKeychain::commonName(const CertificateRef& certificate) {
    const Certificate* found = knownCertificate(certificate.id);
    if (found == nullptr) return std::nullopt;
    return certificateCommonName(found->der);
}

std::string SimKeychain::certificateData(const CertificateRef& certificate) {
    const Certificate* found = knownCertificate(certificate.id);
    return found == nullptr ? std::string() : found->der;
}

int SimKeychain::copyPrivateKey(const IdentityRef& identity, KeyRef& key) {
    return guarded([&] {
        const Certificate* found = knownCertificate(identity.id);
        if (found == nullptr) return kStatusItemNotFound;
        const std::string& keyId = found->key;
        if (!isItemId(keyId) || !files_.exists(keyPath(keyId))) return kStatusItemNotFound;
        key = {keyId};
        return kStatusSuccess;
    });
}

int SimKeychain::importPkcs12(std::string_view pkcs12, std::string_view passphrase, const Access& access,
                              ImportedItems& added) {
    added = {};
    const auto knobs = settings();
    if (!knobs) return kStatusDecode;
    if (knobs->locked && !interactionAllowed_) return kStatusInteractionNotAllowed;
    Pkcs12Identity contents;
    const Pkcs12Reading reading = pkcs12ReadingOf(core::macosVersion(files_, systemRoot_));
    if (const int status = readPkcs12(pkcs12, passphrase, contents, reading); status != kStatusSuccess) return status;
    ImportedItems made;
    const int status = guarded([&] {
        const std::string id = sha256Hex(contents.certificate);
        const std::string keyId = sha256Hex(contents.publicKey);
        ensureDirectory();
        // The key item first, the certificate last: the identity appears only once both are
        // written, and an interrupted import leaves at most a key that the next import of the
        // same file takes up again. Items already in the store are skipped, as the keychain
        // skips them: a key keeps its access, a certificate its place.
        if (!files_.exists(keyPath(keyId))) {
            // securityd gives a new key a partition entry of the importer's own; a partition
            // entry in the access object given stays an ordinary entry.
            Access keyAccess = access;
            keyAccess.entries.push_back(AclEntry{{kAuthorizationPartitionID}, std::nullopt,
                                                 core::encodeHex(core::plistXml(core::Json{{"Partitions", core::Json::array({importerPartition()})}})), 0});
            files_.writeAtomically(privateKeyPath(keyId), contents.privateKey, 0600);
            files_.writeAtomically(keyPath(keyId), Json{{"access", accessJson(keyAccess)}}.dump(), 0600);
            made.keys.push_back({keyId});
        }
        if (!files_.exists(certificatePath(id))) {
            writeCertificate(id, {contents.certificate, keyId, nextSequence(), {}, {}, {}});
            made.certificates.push_back({id});
        }
        for (const std::string& other : contents.others) {
            const std::string otherId = sha256Hex(other);
            if (files_.exists(certificatePath(otherId))) continue;
            writeCertificate(otherId, {other, sha256Hex(certificatePublicKey(other).value_or("")), nextSequence(), {}, {}, {}});
            made.certificates.push_back({otherId});
        }
        return kStatusSuccess;
    });
    if (status == kStatusSuccess) added = std::move(made);
    return status;
}

std::string SimKeychain::addPlainCertificate(const std::string& der) {
    const std::string id = sha256Hex(der);
    ensureDirectory();
    writeCertificate(id, {der, sha256Hex(certificatePublicKey(der).value_or("")), nextSequence(), {}, {}, {}});
    return id;
}

int SimKeychain::deleteCertificate(const CertificateRef& certificate) {
    return guarded([&] {
        if (!isItemId(certificate.id) || !files_.exists(certificatePath(certificate.id))) return kStatusItemNotFound;
        std::string bytes = files_.read(certificatePath(certificate.id));
        readCertificate(certificate.id);
        files_.remove(certificatePath(certificate.id));
        deleted_[certificate.id] = std::move(bytes);
        return kStatusSuccess;
    });
}

int SimKeychain::deleteKey(const KeyRef& key) {
    return guarded([&] {
        if (!isItemId(key.id) || !files_.exists(keyPath(key.id))) return kStatusItemNotFound;
        // The access item names the key item; without it the key is gone for every listing, and
        // a private key file left by an interruption is written anew by the next import.
        files_.remove(keyPath(key.id));
        files_.remove(privateKeyPath(key.id));
        return kStatusSuccess;
    });
}

int SimKeychain::addCertificate(const CertificateRef& certificate) {
    return guarded([&] {
        if (!isItemId(certificate.id)) return kStatusParam;
        if (files_.exists(certificatePath(certificate.id))) return kStatusDuplicateItem;
        auto found = deleted_.find(certificate.id);
        if (found == deleted_.end()) return kStatusItemNotFound;
        ensureDirectory();
        files_.writeAtomically(certificatePath(certificate.id), found->second, 0600);
        deleted_.erase(found);
        return kStatusSuccess;
    });
}

int SimKeychain::copyAccess(const KeyRef& key, Access& access) {
    return guarded([&] {
        if (!isItemId(key.id) || !files_.exists(keyPath(key.id))) return kStatusItemNotFound;
        access = accessFrom(Json::parse(files_.read(keyPath(key.id))).at("access"));
        return kStatusSuccess;
    });
}

std::optional<int> SimKeychain::setAccessWithPassword(const KeyRef& key, const Access& access, std::uint32_t length,
                                                      const char* password) {
    const auto knobs = settings();
    if (!knobs) return kStatusDecode;
    if (knobs->accessWritesUnavailable) return std::nullopt;
    if (password == nullptr && length > 0) return kStatusParam;
    if (knobs->locked && !interactionAllowed_) return kStatusInteractionNotAllowed;
    return guarded([&] {
        if (!isItemId(key.id) || !files_.exists(keyPath(key.id))) return kStatusItemNotFound;
        const std::string_view expected = knobs->emptyPassword ? std::string_view()
                                          : knobs->accessPassword ? knobs->accessPassword->view()
                                                                  : std::string_view(kSimKeychainPassword);
        if (length != expected.size() || CRYPTO_memcmp(expected.data(), password, expected.size()) != 0)
            return kStatusAuthFailed;
        if (knobs->refuseAccessWrites != kStatusSuccess) return knobs->refuseAccessWrites;
        files_.writeAtomically(keyPath(key.id), Json{{"access", accessJson(access)}}.dump(), 0600);
        return kStatusSuccess;
    });
}

}  // namespace vorrel::platform::sim
