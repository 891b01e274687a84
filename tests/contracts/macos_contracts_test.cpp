// The platform contracts against the real macOS services (`ctest -L macos` on a Mac). They act
// on the Mac they run on, as little as they can: the keychain suite works in a keychain file of
// its own (never the user's keychains), the code-signing suite reads Apple's own applications,
// and the running-application suite starts and quits Chess.

#include <Security/SecCertificate.h>
#include <Security/SecItem.h>
#include <Security/SecKeychain.h>
#include <Security/SecTrustedApplication.h>

#include <algorithm>

#include "contracts/code_signing_contract.hpp"
#include "contracts/keychain_contract.hpp"
#include "contracts/process_table_contract.hpp"
#include "contracts/running_applications_contract.hpp"
#include "core/macos_version.hpp"
#include "keychain/partitions.hpp"
#include "platform/macos/code_signing.hpp"
#include "platform/macos/keychain.hpp"
#include "platform/macos/running_applications.hpp"
#include "platform/macos/sysctl_process_table.hpp"
#include "platform/posix/posix_files.hpp"
#include "platform/posix/posix_system.hpp"
#include "testing/temp_dir.hpp"

namespace vorrel::platform::contracts {
namespace {

using macos::CFRef;

// The identity data the keychain keeps for an application bundle.
std::string applicationData(const char* bundle) {
    CFRef<SecTrustedApplicationRef> application;
    if (SecTrustedApplicationCreateFromPath(bundle, application.out()) != errSecSuccess) return {};
    CFRef<CFDataRef> data;
    if (SecTrustedApplicationCopyData(application.get(), data.out()) != errSecSuccess) return {};
    return macos::bytesOf(data.get());
}

// A keychain file of the test's own, made with the password "s3cret" and deleted afterwards;
// the Keychain under test searches and imports there only.
struct MacKeychainHarness {
    static constexpr bool kExactAccess = false, kImportOrder = false, kScriptedPassword = false;

    static CFRef<SecKeychainRef> create(const Path& path) {
        CFRef<SecKeychainRef> made;
        const OSStatus status = SecKeychainCreate(path.c_str(), 6, "s3cret", false, nullptr, made.out());
        EXPECT_EQ(status, errSecSuccess);
        return made;
    }
    ~MacKeychainHarness() {
        if (file) SecKeychainDelete(file.get());
        SecKeychainSetUserInteractionAllowed(true);
    }

    // One of two real applications, chosen by the tag, and a partition list naming the tag.
    Access access(const std::string& tag) const {
        const char* bundle = tag.size() % 2 ? "/System/Applications/TextEdit.app" : "/System/Applications/Calculator.app";
        return Access{"Vorrel Certificate Assistant",
                      {AclEntry{{kAuthorizationSign, "ACLAuthorizationDecrypt"},
                                std::vector<std::string>{applicationData(bundle)},
                                "Vorrel Certificate Assistant",
                                0},
                       AclEntry{{kAuthorizationPartitionID}, std::nullopt,
                                keychain::partitionDescription({"teamid:" + tag}), 0}}};
    }
    void addPlainCertificate(const std::string& der) {
        const CFRef<CFDataRef> data = macos::cfData(der);
        const CFRef<SecCertificateRef> certificate(SecCertificateCreateWithData(kCFAllocatorDefault, data.get()));
        ASSERT_TRUE(certificate);
        const void* keys[] = {kSecClass, kSecValueRef, kSecUseKeychain};
        const void* values[] = {kSecClassCertificate, certificate.get(), file.get()};
        const CFRef<CFDictionaryRef> query(CFDictionaryCreate(kCFAllocatorDefault, keys, values, 3,
                                                              &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
        ASSERT_EQ(SecItemAdd(query.get(), nullptr), errSecSuccess);
    }
    // The certificates of the test keychain by their bytes, its keys by their application label
    // (the hash of the public key), sorted.
    std::vector<std::string> items() const {
        std::vector<std::string> result;
        const void* keychain = file.get();
        const CFRef<CFArrayRef> searchList(CFArrayCreate(kCFAllocatorDefault, &keychain, 1, &kCFTypeArrayCallBacks));
        for (const CFStringRef itemClass : {kSecClassCertificate, kSecClassKey}) {
            const bool certificates = CFEqual(itemClass, kSecClassCertificate);
            const void* keys[] = {kSecClass, kSecMatchLimit, kSecMatchSearchList, certificates ? kSecReturnRef : kSecReturnAttributes};
            const void* values[] = {itemClass, kSecMatchLimitAll, searchList.get(), kCFBooleanTrue};
            const CFRef<CFDictionaryRef> query(CFDictionaryCreate(kCFAllocatorDefault, keys, values, 4,
                                                                  &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
            CFTypeRef found = nullptr;
            if (SecItemCopyMatching(query.get(), &found) != errSecSuccess) continue;
            const CFRef<CFTypeRef> list(found);
            for (CFIndex i = 0; macos::isType(list.get(), CFArrayGetTypeID()) && i < CFArrayGetCount(static_cast<CFArrayRef>(list.get())); ++i) {
                const CFTypeRef item = CFArrayGetValueAtIndex(static_cast<CFArrayRef>(list.get()), i);
                if (certificates) {
                    const CFRef<CFDataRef> der(SecCertificateCopyData(static_cast<SecCertificateRef>(const_cast<void*>(item))));
                    result.push_back("certificate " + macos::bytesOf(der.get()));
                } else if (macos::isType(item, CFDictionaryGetTypeID())) {
                    const auto label = static_cast<CFDataRef>(CFDictionaryGetValue(static_cast<CFDictionaryRef>(item), kSecAttrApplicationLabel));
                    result.push_back("key " + (macos::isType(label, CFDataGetTypeID()) ? macos::bytesOf(label) : std::string()));
                }
            }
        }
        std::sort(result.begin(), result.end());
        return result;
    }
    // The partition securityd gives this test program: "teamid:" and its team, else "cdhash:"
    // and its code-directory hash.
    std::string importerPartition() {
        const std::optional<SigningInformation> own = macos::MacCodeSigning().ownSigningInformation();
        if (own && own->teamIdentifier && !own->teamIdentifier->empty()) return "teamid:" + *own->teamIdentifier;
        return "cdhash:" + (own && own->codeDirectoryHash ? keychain::encodeHex(*own->codeDirectoryHash) : std::string());
    }
    // The Mac is the version it runs, by major version.
    bool setMacosVersion(const std::string& version) {
        posix::PosixFiles files;
        const auto running = core::macosVersion(files, "/");
        const auto wanted = core::parseMacosVersion(version);
        return running && wanted && running->major == wanted->major;
    }
    void lock() { ASSERT_EQ(SecKeychainLock(file.get()), errSecSuccess); }
    void requirePassword(const std::string&) {}
    void refuseAccessWrites(int) {}
    bool interactionAllowed() const {
        Boolean allowed = false;
        SecKeychainGetUserInteractionAllowed(&allowed);
        return allowed != 0;
    }

    testing::TempDir folder;
    CFRef<SecKeychainRef> file = create(folder.path() / "contract.keychain-db");
    macos::MacKeychain keychain{CFRef<SecKeychainRef>::retained(file.get())};
};
INSTANTIATE_TYPED_TEST_SUITE_P(Mac, KeychainContract, ::testing::Types<MacKeychainHarness>);

struct SysctlHarness {
    macos::SysctlProcessTable table;
};
INSTANTIATE_TYPED_TEST_SUITE_P(Mac, ProcessTableContract, ::testing::Types<SysctlHarness>);

struct MacSigningHarness {
    Path bundle() const { return "/System/Applications/Calculator.app"; }
    Path otherBundle() const { return "/System/Applications/TextEdit.app"; }
    std::string requirement() const { return "anchor apple and identifier \"com.apple.calculator\""; }
    std::string foreignRequirement() const { return "anchor apple and identifier \"com.google.Chrome\""; }
    // The linker signs every arm64 executable ad hoc; an x86_64 build may carry no signature.
    bool ownSigned() const {
#if defined(__arm64__)
        return true;
#else
        return false;
#endif
    }
    macos::MacCodeSigning signing;
};
INSTANTIATE_TYPED_TEST_SUITE_P(Mac, CodeSigningContract, ::testing::Types<MacSigningHarness>);

struct MacApplicationsHarness {
    std::string bundleIdentifier() const { return "com.apple.Chess"; }
    // In the background and hidden, so that the test takes no window from the user.
    void start() { ASSERT_EQ(children.run("/usr/bin/open", {"-g", "-j", "-b", bundleIdentifier()}), 0); }
    ~MacApplicationsHarness() {
        for (const RunningApplication& left : applications.withBundleIdentifier(bundleIdentifier())) applications.terminate(left);
    }
    posix::SpawnedProcess children;
    macos::MacRunningApplications applications;
};
INSTANTIATE_TYPED_TEST_SUITE_P(Mac, RunningApplicationsContract, ::testing::Types<MacApplicationsHarness>);

}  // namespace
}  // namespace vorrel::platform::contracts
