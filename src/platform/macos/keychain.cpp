#include "platform/macos/keychain.hpp"

#include <CoreFoundation/CoreFoundation.h>
#include <Security/SecACL.h>
#include <Security/SecCertificate.h>
#include <Security/SecIdentity.h>
#include <Security/SecImportExport.h>
#include <Security/SecItem.h>
#include <Security/SecKey.h>
#include <Security/SecKeychainItem.h>
#include <Security/SecTrustedApplication.h>
#include <dlfcn.h>

#include <charconv>
#include <set>

namespace vorrel::platform::macos {

namespace {

// An id is this prefix followed by the decimal index into handles_, so the first reference handed
// out is "mac:0". remember and keyId write this form and lookup parses it; the three must agree.
constexpr const char* kHandlePrefix = "mac:";
// errSecInternalComponent: an answer of a shape the Security framework documents no other way.
constexpr int kStatusUnexpected = -2070;
constexpr const char* kSecurityFramework = "/System/Library/Frameworks/Security.framework/Security";

// Pairs keys[i] with values[i]. The count comes from keys alone, so values must be at least as
// long, and the entries must be non-null CF objects because the callbacks retain them. That retain
// lets callers release their own references once the dictionary exists.
CFRef<CFDictionaryRef> dictionary(const std::vector<const void*>& keys, const std::vector<const void*>& values) {
    return CFRef<CFDictionaryRef>(CFDictionaryCreate(kCFAllocatorDefault, const_cast<const void**>(keys.data()),
                                                     const_cast<const void**>(values.data()),
                                                     static_cast<CFIndex>(keys.size()), &kCFTypeDictionaryKeyCallBacks,
                                                     &kCFTypeDictionaryValueCallBacks));
}

// A key item's application label (kSecAttrApplicationLabel): the SHA-1 of its public key, the
// same however often the key is listed. Empty when it cannot be read.
std::string applicationLabel(CFTypeRef key) {
    if (!isType(key, SecKeyGetTypeID())) return {};
    const CFRef<CFDictionaryRef> attributes(SecKeyCopyAttributes(static_cast<SecKeyRef>(const_cast<void*>(key))));
    if (!attributes) return {};
    const auto label = static_cast<CFDataRef>(CFDictionaryGetValue(attributes.get(), kSecAttrApplicationLabel));
    return isType(label, CFDataGetTypeID()) ? bytesOf(label) : std::string();
}

std::string certificateBytes(CFTypeRef certificate) {
    if (!isType(certificate, SecCertificateGetTypeID())) return {};
    const CFRef<CFDataRef> der(SecCertificateCopyData(static_cast<SecCertificateRef>(const_cast<void*>(certificate))));
    return bytesOf(der.get());
}

// A change of type only: nothing is retained, so the result lives no longer than the reference
// passed in.
SecKeychainItemRef itemOf(CFTypeRef reference) {
    return static_cast<SecKeychainItemRef>(const_cast<void*>(reference));
}

// A trusted application whose stored identity is `data`: the running program's handle with its
// data replaced, which is what the keychain compares in an access list.
CFRef<SecTrustedApplicationRef> applicationWithData(const std::string& data, int& status) {
    // An empty result comes with the failing call's status, which applicationList hands on to its
    // own caller.
    CFRef<SecTrustedApplicationRef> application;
    status = SecTrustedApplicationCreateFromPath(nullptr, application.out());
    if (status != errSecSuccess) return {};
    const CFRef<CFDataRef> bytes = cfData(data);
    status = SecTrustedApplicationSetData(application.get(), bytes.get());
    if (status != errSecSuccess) return {};
    return application;
}

// The application list of an entry as Security wants it: null for any application. Handles
// whose data equals one in `reuse` are taken from there, so an unchanged list stays exactly
// what the keychain had.
CFRef<CFArrayRef> applicationList(const std::optional<std::vector<std::string>>& applications, CFArrayRef reuse,
                                  int& status) {
    // Set first because an empty result has two meanings: with success it stands for any
    // application, with another status it is a failure. Callers therefore test status, not the
    // pointer. A present but empty vector is a third case and gives an array of length zero, which
    // lists no application.
    status = errSecSuccess;
    if (!applications) return {};
    CFRef<CFMutableArrayRef> list(CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks));
    for (const std::string& data : *applications) {
        SecTrustedApplicationRef found = nullptr;
        // The search stops at the first handle with equal data, and is skipped when reuse is null,
        // as it is for entries that are newly made. The candidate is borrowed from reuse;
        // appending it to the list retains it.
        for (CFIndex i = 0; reuse != nullptr && i < CFArrayGetCount(reuse) && found == nullptr; ++i) {
            auto candidate = static_cast<SecTrustedApplicationRef>(const_cast<void*>(CFArrayGetValueAtIndex(reuse, i)));
            CFRef<CFDataRef> existing;
            if (SecTrustedApplicationCopyData(candidate, existing.out()) == errSecSuccess && bytesOf(existing.get()) == data)
                found = candidate;
        }
        if (found != nullptr) {
            CFArrayAppendValue(list.get(), found);
            continue;
        }
        const CFRef<SecTrustedApplicationRef> made = applicationWithData(data, status);
        if (!made) return {};
        // The array retains the handle, so made can release its own reference at the end of this
        // pass.
        CFArrayAppendValue(list.get(), made.get());
    }
    // Takes a second reference under the immutable type before list drops its own at return, so
    // the caller ends up owning the array.
    return CFRef<CFArrayRef>::retained(list.get());
}

// The order of the names is kept. A name for which cfString gives no string is left out, as an
// array with these callbacks cannot hold null.
CFRef<CFArrayRef> authorizationList(const std::vector<std::string>& authorizations) {
    CFRef<CFMutableArrayRef> list(CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks));
    for (const std::string& authorization : authorizations) {
        const CFRef<CFStringRef> name = cfString(authorization);
        if (name) CFArrayAppendValue(list.get(), name.get());
    }
    return CFRef<CFArrayRef>::retained(list.get());
}

// The native side of an entry as readEntry found it. applyEntries needs the original application
// handles from here, since the model holds just their data bytes.
struct Contents {
    CFRef<CFArrayRef> applications;
    CFRef<CFStringRef> description;
    SecKeychainPromptSelector selector = 0;
};

// Fills the model entry and its native contents in one pass. The authorizations are read before
// the contents, so on a failing status the entry may be partly filled and is not to be used.
int readEntry(SecACLRef acl, AclEntry& entry, Contents& contents) {
    const CFRef<CFArrayRef> authorizations(SecACLCopyAuthorizations(acl));
    entry.authorizations.clear();
    for (CFIndex i = 0; authorizations && i < CFArrayGetCount(authorizations.get()); ++i) {
        const auto name = static_cast<CFStringRef>(CFArrayGetValueAtIndex(authorizations.get(), i));
        if (isType(name, CFStringGetTypeID())) entry.authorizations.push_back(utf8(name).value_or(""));
    }
    // Both pointers start as null and are wrapped right after the call, before its status is
    // looked at, so anything returned is released on the error path too. The raw pointers stay
    // usable below because contents owns the objects.
    CFArrayRef applications = nullptr;
    CFStringRef description = nullptr;
    const int status = SecACLCopyContents(acl, &applications, &description, &contents.selector);
    contents.applications = CFRef<CFArrayRef>(applications);
    contents.description = CFRef<CFStringRef>(description);
    if (status != errSecSuccess) return status;
    entry.description = utf8(description).value_or("");
    entry.promptSelector = contents.selector;
    // Keeps the difference between a null array and an empty one: null leaves the optional unset,
    // meaning any application, while an empty array gives an empty vector. applicationList makes
    // the same distinction on the way back.
    entry.applications.reset();
    if (applications != nullptr) {
        entry.applications.emplace();
        for (CFIndex i = 0; i < CFArrayGetCount(applications); ++i) {
            auto application = static_cast<SecTrustedApplicationRef>(const_cast<void*>(CFArrayGetValueAtIndex(applications, i)));
            CFRef<CFDataRef> data;
            // An application whose identity cannot be read is listed with empty data: it is
            // then never taken for Chrome.
            SecTrustedApplicationCopyData(application, data.out());
            entry.applications->push_back(bytesOf(data.get()));
        }
    }
    return errSecSuccess;
}

// Gives the access object's entries the model's contents, entry by entry in order; entries the
// model has beyond the object's are added, surplus ones removed.
int applyEntries(SecAccessRef access, const std::vector<AclEntry>& wanted) {
    // Works on the access object alone; setAccessWithPassword writes it to the key item
    // afterwards. An early return can leave the object partly changed, which is why the caller
    // must not write it unless this succeeds.
    CFRef<CFArrayRef> list;
    int status = SecAccessCopyACLList(access, list.out());
    if (status != errSecSuccess) return status;
    // Counted once, before entries are added, so that it marks the boundary between old and new
    // throughout. With 2 entries present and 3 wanted, indexes 0 and 1 are compared and index 2 is
    // created; with 4 present and 2 wanted, indexes 3 and 2 are removed at the end.
    const CFIndex present = list ? CFArrayGetCount(list.get()) : 0;
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        const AclEntry& entry = wanted[i];
        const CFRef<CFStringRef> description = cfString(entry.description);
        if (static_cast<CFIndex>(i) >= present) {
            // No entry stands at this index yet, so there are no handles to reuse and each
            // application is made from its data.
            CFRef<CFArrayRef> applications = applicationList(entry.applications, nullptr, status);
            if (status != errSecSuccess) return status;
            CFRef<SecACLRef> acl;
            status = SecACLCreateWithSimpleContents(access, applications.get(), description.get(),
                                                    static_cast<SecKeychainPromptSelector>(entry.promptSelector), acl.out());
            if (status != errSecSuccess) return status;
            // The creating call has no parameter for authorizations, so they are set on the new
            // entry in a second step.
            status = SecACLUpdateAuthorizations(acl.get(), authorizationList(entry.authorizations).get());
            if (status != errSecSuccess) return status;
            continue;
        }
        auto acl = static_cast<SecACLRef>(const_cast<void*>(CFArrayGetValueAtIndex(list.get(), static_cast<CFIndex>(i))));
        AclEntry current;
        Contents contents;
        // The present state is read so that an entry which already matches the model gets no
        // update call at all.
        status = readEntry(acl, current, contents);
        if (status != errSecSuccess) return status;
        // Vectors are compared element by element, so the same authorizations in another order
        // count as a change and are written again.
        if (current.authorizations != entry.authorizations) {
            status = SecACLUpdateAuthorizations(acl, authorizationList(entry.authorizations).get());
            if (status != errSecSuccess) return status;
        }
        // Applications, description and prompt selector are set by one call, so a difference in
        // one of them rewrites all three. An unset application list and an empty one compare as
        // different.
        if (current.applications != entry.applications || current.description != entry.description ||
            current.promptSelector != entry.promptSelector) {
            // The present handles are offered for reuse: if just the description changed, each
            // readable application is found again by its data and its own handle goes back in.
            CFRef<CFArrayRef> applications = applicationList(entry.applications, contents.applications.get(), status);
            if (status != errSecSuccess) return status;
            status = SecACLSetContents(acl, applications.get(), description.get(),
                                       static_cast<SecKeychainPromptSelector>(entry.promptSelector));
            if (status != errSecSuccess) return status;
        }
    }
    // The index is signed on purpose: with nothing present it starts at -1 and the loop ends at
    // once, where an unsigned index would wrap around.
    for (CFIndex i = present - 1; i >= static_cast<CFIndex>(wanted.size()); --i) {
        status = SecACLRemove(static_cast<SecACLRef>(const_cast<void*>(CFArrayGetValueAtIndex(list.get(), i))));
        if (status != errSecSuccess) return status;
    }
    return errSecSuccess;
}

// A new access object for an imported key. SecAccessCreate makes the object with its owner
// entry, an entry that lets any application encrypt and an entry that lets the listed
// applications use the key; the model's first entry that lists applications names them and
// says what they may do. Every other entry of the model is added after those.
int makeAccess(const Access& model, CFRef<SecAccessRef>& made) {
    const AclEntry* use = nullptr;
    for (const AclEntry& entry : model.entries)
        if (entry.applications && use == nullptr) use = &entry;
    int status = errSecSuccess;
    CFRef<CFArrayRef> trusted = use ? applicationList(use->applications, nullptr, status) : CFRef<CFArrayRef>();
    if (status != errSecSuccess) return status;
    const CFRef<CFStringRef> descriptor = cfString(model.descriptor);
    if (!descriptor) return errSecParam;
    status = SecAccessCreate(descriptor.get(), trusted.get(), made.out());
    if (status != errSecSuccess) return status;
    if (use != nullptr) {
        // SecAccessCreate's entry for the listed applications also grants MAC and export (in
        // clear and wrapped); they get what the model's entry grants, no more.
        CFRef<CFArrayRef> list;
        status = SecAccessCopyACLList(made.get(), list.out());
        if (status != errSecSuccess) return status;
        const CFIndex listed = trusted ? CFArrayGetCount(trusted.get()) : 0;
        for (CFIndex i = 0; list && i < CFArrayGetCount(list.get()); ++i) {
            auto acl = static_cast<SecACLRef>(const_cast<void*>(CFArrayGetValueAtIndex(list.get(), i)));
            AclEntry entry;
            Contents contents;
            if (readEntry(acl, entry, contents) != errSecSuccess || !entry.applications ||
                static_cast<CFIndex>(entry.applications->size()) != listed || listed == 0)
                continue;
            status = SecACLUpdateAuthorizations(acl, authorizationList(use->authorizations).get());
            if (status != errSecSuccess) return status;
        }
    }
    for (const AclEntry& entry : model.entries) {
        if (&entry == use) continue;
        CFRef<CFArrayRef> applications = applicationList(entry.applications, nullptr, status);
        if (status != errSecSuccess) return status;
        const CFRef<CFStringRef> description = cfString(entry.description);
        CFRef<SecACLRef> acl;
        status = SecACLCreateWithSimpleContents(made.get(), applications.get(), description.get(),
                                                static_cast<SecKeychainPromptSelector>(entry.promptSelector), acl.out());
        if (status != errSecSuccess) return status;
        status = SecACLUpdateAuthorizations(acl.get(), authorizationList(entry.authorizations).get());
        if (status != errSecSuccess) return status;
    }
    return errSecSuccess;
}

}  // namespace

// Takes over the reference and keeps it until this object is destroyed. Entries are appended and
// not removed or moved, which is what keeps earlier ids valid. No search for an equal reference is
// made, so remembering one certificate twice gives two ids; keys go through keyId for that reason.
std::string MacKeychain::remember(CFRef<CFTypeRef> reference) {
    handles_.push_back(std::move(reference));
    return kHandlePrefix + std::to_string(handles_.size() - 1);
}

// The result is borrowed from handles_, so a caller that keeps it longer must retain it.
CFTypeRef MacKeychain::lookup(const std::string& id, CFTypeID type) const {
    const std::string_view text(id);
    if (!text.starts_with(kHandlePrefix)) return nullptr;
    std::size_t index = 0;
    const char* begin = text.data() + std::char_traits<char>::length(kHandlePrefix);
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(begin, end, index);
    // The whole rest of the id must be a number within the table. With 5 handles, "mac:4" is
    // found, while "mac:" has no digits, "mac:4x" stops before the end, "mac:5" is out of range,
    // and a number too large for size_t is reported as an error.
    if (error != std::errc() || stop != end || index >= handles_.size()) return nullptr;
    const CFTypeRef reference = handles_[index].get();
    // The type check stops an id of one kind from being used as another: a certificate's id given
    // where an identity is expected yields null, so the casts at the callers hold.
    return isType(reference, type) ? reference : nullptr;
}

// Clears the caller's list first, so it is empty after any failure. A search without a match is
// also a status, errSecItemNotFound, and not success with an empty list. Each call hands out new
// ids, even for identities listed before.
int MacKeychain::copyIdentities(std::vector<IdentityRef>& identities) {
    identities.clear();
    // Exactly these three entries for the user's keychains; a keychain of the tests' own is
    // named as the only one to search.
    std::vector<const void*> keys{kSecClass, kSecMatchLimit, kSecReturnRef};
    std::vector<const void*> values{kSecClassIdentity, kSecMatchLimitAll, kCFBooleanTrue};
    // Declared outside the branch because values holds a bare pointer to it; it has to live until
    // the dictionary has retained it.
    CFRef<CFArrayRef> searchList;
    if (only_) {
        const void* keychain = only_.get();
        searchList = CFRef<CFArrayRef>(CFArrayCreate(kCFAllocatorDefault, &keychain, 1, &kCFTypeArrayCallBacks));
        keys.push_back(kSecMatchSearchList);
        values.push_back(searchList.get());
    }
    const CFRef<CFDictionaryRef> query = dictionary(keys, values);
    CFTypeRef found = nullptr;
    const OSStatus status = SecItemCopyMatching(query.get(), &found);
    // Owns the result from here on, so the early returns below release it.
    const CFRef<CFTypeRef> result(found);
    if (status != errSecSuccess) return status;
    if (!isType(result.get(), CFArrayGetTypeID())) return kStatusUnexpected;
    const auto list = static_cast<CFArrayRef>(result.get());
    // Elements are checked and retained here first and given ids in a second loop. One element of
    // the wrong type therefore fails the call without leaving some identities in handles_ or in
    // the caller's list.
    std::vector<CFRef<CFTypeRef>> listed;
    for (CFIndex i = 0; i < CFArrayGetCount(list); ++i) {
        const CFTypeRef identity = CFArrayGetValueAtIndex(list, i);
        if (!isType(identity, SecIdentityGetTypeID())) return kStatusUnexpected;
        listed.push_back(CFRef<CFTypeRef>::retained(identity));
    }
    for (auto& identity : listed) identities.push_back({remember(std::move(identity))});
    return errSecSuccess;
}

int MacKeychain::copyCertificate(const IdentityRef& identity, CertificateRef& certificate) {
    const CFTypeRef reference = lookup(identity.id, SecIdentityGetTypeID());
    if (reference == nullptr) return errSecParam;
    SecCertificateRef copied = nullptr;
    const OSStatus status = SecIdentityCopyCertificate(static_cast<SecIdentityRef>(const_cast<void*>(reference)), &copied);
    // Wrapped before the status is tested, so that a reference is released whichever way the call
    // ends. Success without a certificate is reported as kStatusUnexpected, and certificate is
    // written on full success alone.
    CFRef<CFTypeRef> owned(copied);
    if (status != errSecSuccess) return status;
    if (!owned) return kStatusUnexpected;
    certificate.id = remember(std::move(owned));
    return errSecSuccess;
}

std::optional<std::string> MacKeychain::commonName(const CertificateRef& certificate) {
    const CFTypeRef reference = lookup(certificate.id, SecCertificateGetTypeID());
    if (reference == nullptr) return std::nullopt;
    // Stays null when the certificate gives no name; since the status is dropped, this pointer is
    // the one sign of that.
    CFStringRef name = nullptr;
    // Only the name counts; a certificate without one is no failure.
    (void)SecCertificateCopyCommonName(static_cast<SecCertificateRef>(const_cast<void*>(reference)), &name);
    const CFRef<CFStringRef> owned(name);
    return utf8(owned.get());
}

std::string MacKeychain::certificateData(const CertificateRef& certificate) {
    return certificateBytes(lookup(certificate.id, SecCertificateGetTypeID()));
}

// Hands out a reference to the key, not its bytes. It follows copyCertificate except for the last
// step, where keyId replaces remember so that identities sharing a key get equal ids.
int MacKeychain::copyPrivateKey(const IdentityRef& identity, KeyRef& key) {
    const CFTypeRef reference = lookup(identity.id, SecIdentityGetTypeID());
    if (reference == nullptr) return errSecParam;
    SecKeyRef copied = nullptr;
    const OSStatus status = SecIdentityCopyPrivateKey(static_cast<SecIdentityRef>(const_cast<void*>(reference)), &copied);
    CFRef<CFTypeRef> owned(copied);
    if (status != errSecSuccess) return status;
    if (!owned) return kStatusUnexpected;
    key.id = keyId(std::move(owned));
    return errSecSuccess;
}

std::string MacKeychain::keyId(CFRef<CFTypeRef> key) {
    // One id per key item: the same key reached through another identity, or listed again, is
    // another reference with the same application label (the digest of its public key).
    const std::string label = applicationLabel(key.get());
    if (label.empty()) return remember(std::move(key));
    if (const auto found = keyIds_.find(label); found != keyIds_.end()) return found->second;
    std::string id = remember(std::move(key));
    keyIds_.emplace(label, id);
    return id;
}

// Reads references without giving them ids, so a search leaves handles_ as it was. A failed search
// and one without matches both come back as an empty vector.
std::vector<CFRef<CFTypeRef>> MacKeychain::allItems(CFStringRef itemClass) const {
    std::vector<const void*> keys{kSecClass, kSecMatchLimit, kSecReturnRef};
    std::vector<const void*> values{itemClass, kSecMatchLimitAll, kCFBooleanTrue};
    CFRef<CFArrayRef> searchList;
    if (only_) {
        const void* keychain = only_.get();
        searchList = CFRef<CFArrayRef>(CFArrayCreate(kCFAllocatorDefault, &keychain, 1, &kCFTypeArrayCallBacks));
        keys.push_back(kSecMatchSearchList);
        values.push_back(searchList.get());
    }
    CFTypeRef found = nullptr;
    const OSStatus status = SecItemCopyMatching(dictionary(keys, values).get(), &found);
    const CFRef<CFTypeRef> result(found);
    std::vector<CFRef<CFTypeRef>> items;
    if (status != errSecSuccess || !isType(result.get(), CFArrayGetTypeID())) return items;
    const auto list = static_cast<CFArrayRef>(result.get());
    // Each item gets its own reference because the result array is released on return.
    for (CFIndex i = 0; i < CFArrayGetCount(list); ++i) items.push_back(CFRef<CFTypeRef>::retained(CFArrayGetValueAtIndex(list, i)));
    return items;
}

int MacKeychain::importPkcs12(std::string_view pkcs12, std::string_view passphrase, const Access& access,
                              ImportedItems& added) {
    added = ImportedItems{};
    CFRef<SecAccessRef> initial;
    int status = makeAccess(access, initial);
    if (status != errSecSuccess) return status;
    CFRef<SecKeychainRef> keychain;
    if (only_) {
        keychain = CFRef<SecKeychainRef>::retained(only_.get());
    } else {
        status = SecKeychainCopyDefault(keychain.out());
        if (status != errSecSuccess) return status;
        if (!keychain) return kStatusUnexpected;
    }
    const CFRef<CFDataRef> file = cfData(pkcs12);
    const CFRef<CFStringRef> phrase = cfString(passphrase);
    if (!file || !phrase) return errSecParam;
    const CFRef<CFDictionaryRef> options = dictionary({kSecImportExportPassphrase, kSecImportExportKeychain, kSecImportExportAccess},
                                                      {phrase.get(), keychain.get(), initial.get()});
    // What was there before, by what survives between listings (references do not: two
    // listings give two references to one item), so that the import names only what it
    // created: a key item the keychain already held (another certificate of the same key, or a
    // key the person had) keeps its access and is no item of this import.
    std::set<std::string> keysBefore, certificatesBefore;
    for (const auto& key : allItems(kSecClassKey)) keysBefore.insert(applicationLabel(key.get()));
    for (const auto& certificate : allItems(kSecClassCertificate)) certificatesBefore.insert(certificateBytes(certificate.get()));
    keysBefore.erase(std::string());
    certificatesBefore.erase(std::string());
    CFArrayRef items = nullptr;
    status = SecPKCS12Import(file.get(), options.get(), &items);
    const CFRef<CFArrayRef> imported(items);
    if (status != errSecSuccess) return status;
    std::set<std::string> named;  // the certificates named in `added`, by their bytes
    for (CFIndex i = 0; imported && i < CFArrayGetCount(imported.get()); ++i) {
        const auto entry = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(imported.get(), i));
        if (!isType(entry, CFDictionaryGetTypeID())) continue;
        std::vector<CFTypeRef> certificates;
        if (const auto chain = static_cast<CFArrayRef>(CFDictionaryGetValue(entry, kSecImportItemCertChain));
            isType(chain, CFArrayGetTypeID()))
            for (CFIndex c = 0; c < CFArrayGetCount(chain); ++c) certificates.push_back(CFArrayGetValueAtIndex(chain, c));
        std::vector<CFRef<CFTypeRef>> leaves;
        const auto identity = static_cast<SecIdentityRef>(const_cast<void*>(CFDictionaryGetValue(entry, kSecImportItemIdentity)));
        if (isType(identity, SecIdentityGetTypeID())) {
            SecCertificateRef leaf = nullptr;
            if (SecIdentityCopyCertificate(identity, &leaf) == errSecSuccess && leaf != nullptr) {
                leaves.emplace_back(leaf);
                certificates.insert(certificates.begin(), leaves.back().get());
            }
            SecKeyRef key = nullptr;
            if (SecIdentityCopyPrivateKey(identity, &key) == errSecSuccess && key != nullptr) {
                CFRef<CFTypeRef> owned(key);
                // A key whose label cannot be read is not counted as created: it might be one
                // the person had.
                const std::string label = applicationLabel(owned.get());
                if (!label.empty() && !keysBefore.contains(label)) {
                    added.keys.push_back({keyId(std::move(owned))});
                    keysBefore.insert(label);
                }
            }
        }
        for (const CFTypeRef certificate : certificates) {
            const std::string der = certificateBytes(certificate);
            if (der.empty() || certificatesBefore.contains(der) || !named.insert(der).second) continue;
            added.certificates.push_back({remember(CFRef<CFTypeRef>::retained(certificate))});
        }
    }
    return errSecSuccess;
}

// An unknown id gives the same status as an item that is gone. The handle stays in the table after
// the deletion, so other ids do not shift and addCertificate can still take this one.
int MacKeychain::deleteCertificate(const CertificateRef& certificate) {
    const CFTypeRef reference = lookup(certificate.id, SecCertificateGetTypeID());
    if (reference == nullptr) return errSecItemNotFound;
    // The certificate item only: its private key stays in the keychain.
    const CFRef<CFDictionaryRef> query = dictionary({kSecClass, kSecValueRef}, {kSecClassCertificate, reference});
    return SecItemDelete(query.get());
}

// As with certificates, the handle outlives the keychain item: its place in handles_ stays taken,
// and the id continues to lead to the same reference.
int MacKeychain::deleteKey(const KeyRef& key) {
    const CFTypeRef reference = lookup(key.id, SecKeyGetTypeID());
    if (reference == nullptr) return errSecItemNotFound;
    // The key item only: certificates of the key stay, without their key.
    const CFRef<CFDictionaryRef> query = dictionary({kSecClass, kSecValueRef}, {kSecClassKey, reference});
    return SecItemDelete(query.get());
}

int MacKeychain::addCertificate(const CertificateRef& certificate) {
    const CFTypeRef reference = lookup(certificate.id, SecCertificateGetTypeID());
    if (reference == nullptr) return errSecParam;
    std::vector<const void*> keys{kSecClass, kSecValueRef};
    std::vector<const void*> values{kSecClassCertificate, reference};
    if (only_) {
        // Names the keychain to add to. The searches use kSecMatchSearchList instead, which says
        // where to look and not where to store.
        keys.push_back(kSecUseKeychain);
        values.push_back(only_.get());
    }
    // The null second argument declines a result, since the caller already has an id for this
    // certificate. Adding one that is present gives errSecDuplicateItem, passed on like other
    // statuses.
    return SecItemAdd(dictionary(keys, values).get(), nullptr);
}

int MacKeychain::copyAccess(const KeyRef& key, Access& access) {
    const CFTypeRef reference = lookup(key.id, SecKeyGetTypeID());
    if (reference == nullptr) return errSecItemNotFound;
    CFRef<SecAccessRef> native;
    int status = SecKeychainItemCopyAccess(itemOf(reference), native.out());
    if (status != errSecSuccess) return status;
    CFRef<CFArrayRef> list;
    status = SecAccessCopyACLList(native.get(), list.out());
    if (status != errSecSuccess) return status;
    // Reset after both native reads have succeeded, so a failure up to here leaves the caller's
    // value alone; a failure inside the loop leaves the entries read so far. Entries keep the
    // keychain's order, which applyEntries relies on when it matches them by index.
    access = Access{};
    for (CFIndex i = 0; list && i < CFArrayGetCount(list.get()); ++i) {
        AclEntry entry;
        Contents contents;
        status = readEntry(static_cast<SecACLRef>(const_cast<void*>(CFArrayGetValueAtIndex(list.get(), i))), entry, contents);
        if (status != errSecSuccess) return status;
        access.entries.push_back(std::move(entry));
    }
    return errSecSuccess;
}

// An empty result means the function could not be found on this system, so no write was tried; a
// number is the status of the attempt. The two must be kept apart by the caller.
std::optional<int> MacKeychain::setAccessWithPassword(const KeyRef& key, const Access& access, std::uint32_t length,
                                                      const char* password) {
    // Not linked at build time: looked up in the Security framework at each write and the
    // library closed again afterwards.
    using SetAccessWithPassword = OSStatus (*)(SecKeychainItemRef, SecAccessRef, UInt32, const void*);
    void* library = dlopen(kSecurityFramework, RTLD_LAZY);
    if (library == nullptr) return std::nullopt;
    const auto write = reinterpret_cast<SetAccessWithPassword>(dlsym(library, "SecKeychainItemSetAccessWithPassword"));
    if (write == nullptr) {
        dlclose(library);
        return std::nullopt;
    }
    // Remains the answer when the id does not lead to a key.
    int status = errSecItemNotFound;
    if (const CFTypeRef reference = lookup(key.id, SecKeyGetTypeID()); reference != nullptr) {
        CFRef<SecAccessRef> native;
        // Starts from the item's present access and not from a new object, so entries that already
        // match the model keep their native form.
        status = SecKeychainItemCopyAccess(itemOf(reference), native.out());
        if (status == errSecSuccess) status = applyEntries(native.get(), access.entries);
        // Reached only if each step before succeeded, so an access object changed halfway is not
        // written to the item.
        if (status == errSecSuccess) status = write(itemOf(reference), native.get(), length, password);
    }
    // Has to come after the write, because the function pointer belongs to the library being
    // closed.
    dlclose(library);
    return status;
}

// The setting applies to the whole process, not just to this object, so it also affects other
// keychain calls made by the program until it is changed again. A failure is not reported to the
// caller.
void MacKeychain::setUserInteractionAllowed(bool allowed) { (void)SecKeychainSetUserInteractionAllowed(allowed); }

}  // namespace vorrel::platform::macos
