// What only the file-backed store has: its files, their modes, what they hold, the knobs read
// from outside, and interrupted writes.

#include "platform/sim/keychain/sim_keychain.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "core/ascii.hpp"
#include "core/base64.hpp"
#include "core/plist.hpp"
#include "platform/fake/faulty_files.hpp"
#include "platform/sim/keychain/pkcs12_reader.hpp"
#include "platform/posix/posix_files.hpp"
#include "testing/pki.hpp"
#include "testing/temp_dir.hpp"

namespace vorrel::platform::sim {
namespace {

namespace fs = std::filesystem;

class SimKeychainTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        authority = new testing::TestAuthority("Store CA");
        alice = new testing::TestIdentity(authority->issueClient("Alice Example"));
        aliceAgain = new testing::TestIdentity(authority->issueClient("Alice Renewed", alice));
        bob = new testing::TestIdentity(authority->issueClient("Bob Example"));
    }
    static void TearDownTestSuite() {
        delete bob;
        delete aliceAgain;
        delete alice;
        delete authority;
    }

    Access access() const { return Access{"descriptor", {AclEntry{{kAuthorizationSign}, std::vector<std::string>{"chrome"}, "d", 0}}}; }
    // `given` as a key imported with it holds it: followed by securityd's partition entry.
    static Access withPartitionOf(Access given, const std::string& partition) {
        given.entries.push_back(AclEntry{{kAuthorizationPartitionID}, std::nullopt,
                                         core::encodeHex(core::plistXml(core::Json{{"Partitions", core::Json::array({partition})}})), 0});
        return given;
    }
    int importAlice(Keychain& keychain) { return importIdentity(keychain, *alice); }
    // Alice imported into the fixture's keychain: her key (an empty id when that failed).
    KeyRef importedAliceKey() {
        std::vector<IdentityRef> identities;
        KeyRef key;
        EXPECT_EQ(importAlice(keychain), kStatusSuccess);
        if (keychain.copyIdentities(identities) != kStatusSuccess || identities.empty() ||
            keychain.copyPrivateKey(identities[0], key) != kStatusSuccess)
            return {};
        return key;
    }
    std::vector<fs::path> storeFiles() const {
        std::vector<fs::path> paths;
        for (const auto& entry : fs::directory_iterator(directory)) paths.push_back(entry.path());
        return paths;
    }
    int listingStatus(Keychain& keychain) {
        std::vector<IdentityRef> identities;
        return keychain.copyIdentities(identities);
    }
    int importIdentity(Keychain& keychain, const testing::TestIdentity& identity) {
        ImportedItems added;
        // The form every macOS version reads: the store's mechanics are the same for all forms.
        return keychain.importPkcs12(testing::pkcs12(identity, kPassphrase, testing::Pkcs12Form::tripleDes), kPassphrase,
                                     access(), added);
    }
    void deleteFirstIdentity(Keychain& keychain) {
        std::vector<IdentityRef> identities;
        ASSERT_EQ(keychain.copyIdentities(identities), kStatusSuccess);
        CertificateRef first;
        ASSERT_EQ(keychain.copyCertificate(identities[0], first), kStatusSuccess);
        ASSERT_EQ(keychain.deleteCertificate(first), kStatusSuccess);
    }

    static constexpr const char* kPassphrase = "correct horse battery";
    testing::TempDir home;
    posix::PosixFiles files;
    SimKeychain keychain{files, home.path()};
    fs::path directory = home.path() / "Library/Keychains/vorrel-sim.keychain-db.d";
    static inline testing::TestAuthority* authority = nullptr;
    static inline testing::TestIdentity* alice = nullptr;
    static inline testing::TestIdentity* aliceAgain = nullptr;  // another certificate of Alice's key
    static inline testing::TestIdentity* bob = nullptr;
};

TEST_F(SimKeychainTest, ReadingAnAbsentStoreCreatesNothing) {
    EXPECT_EQ(listingStatus(keychain), kStatusItemNotFound);
    Access read;
    EXPECT_EQ(keychain.copyAccess(KeyRef{std::string(64, 'a')}, read), kStatusItemNotFound);
    EXPECT_FALSE(fs::exists(home.path() / "Library"));
    EXPECT_EQ(keychain.directory(), directory);
}

TEST_F(SimKeychainTest, ItemsAreOwnerOnlyAndTheKeyLiesInItsOwnFileOnly) {
    ASSERT_EQ(importAlice(keychain), kStatusSuccess);
    EXPECT_EQ(testing::modeOf(directory), 0700u);
    EXPECT_EQ(testing::modeOf(directory.parent_path()), 0700u);

    fs::path keyFile;
    for (const fs::path& path : storeFiles()) {
        EXPECT_EQ(testing::modeOf(path), 0600u) << path;
        if (path.extension() == ".p8") keyFile = path;
    }
    ASSERT_FALSE(keyFile.empty());
    ASSERT_EQ(storeFiles().size(), 3u);  // certificate, key access, private key

    const std::string keyBytes = testing::readFile(keyFile);
    const auto* cursor = reinterpret_cast<const unsigned char*>(keyBytes.data());
    EVP_PKEY* stored = d2i_AutoPrivateKey(nullptr, &cursor, static_cast<long>(keyBytes.size()));
    ASSERT_NE(stored, nullptr);
    X509* certificate = nullptr;
    cursor = reinterpret_cast<const unsigned char*>(alice->certificateDer.data());
    certificate = d2i_X509(nullptr, &cursor, static_cast<long>(alice->certificateDer.size()));
    ASSERT_NE(certificate, nullptr);
    EXPECT_EQ(X509_check_private_key(certificate, stored), 1);
    X509_free(certificate);
    EVP_PKEY_free(stored);

    const std::string keyBase64 = core::encodeBase64(keyBytes);
    for (const fs::path& path : storeFiles()) {
        const std::string bytes = testing::readFile(path);
        EXPECT_EQ(bytes.find(kPassphrase), std::string::npos) << path;
        if (path == keyFile) continue;
        EXPECT_EQ(bytes.find(keyBytes), std::string::npos) << path;
        EXPECT_EQ(bytes.find(keyBase64.substr(0, 40)), std::string::npos) << path;
    }
}

TEST_F(SimKeychainTest, AnotherProcessSeesTheSameStore) {
    ASSERT_EQ(importAlice(keychain), kStatusSuccess);
    SimKeychain other(files, home.path());
    std::vector<IdentityRef> identities;
    ASSERT_EQ(other.copyIdentities(identities), kStatusSuccess);
    ASSERT_EQ(identities.size(), 1u);
    CertificateRef certificate;
    ASSERT_EQ(other.copyCertificate(identities[0], certificate), kStatusSuccess);
    EXPECT_EQ(other.certificateData(certificate), alice->certificateDer);
    KeyRef key;
    ASSERT_EQ(other.copyPrivateKey(identities[0], key), kStatusSuccess);
    Access read;
    ASSERT_EQ(other.copyAccess(key, read), kStatusSuccess);
    EXPECT_EQ(read, withPartitionOf(access(), kUnsignedPartition));

    // A certificate is put back only by the process that deleted it.
    ASSERT_EQ(other.deleteCertificate(certificate), kStatusSuccess);
    EXPECT_EQ(keychain.addCertificate(certificate), kStatusItemNotFound);
    EXPECT_EQ(other.addCertificate(certificate), kStatusSuccess);
    EXPECT_EQ(listingStatus(keychain), kStatusSuccess);
}

// The DER bytes of the listed certificates, in listing order.
std::vector<std::string> listed(SimKeychain& keychain) {
    std::vector<IdentityRef> identities;
    keychain.copyIdentities(identities);
    std::vector<std::string> ders;
    for (const IdentityRef& identity : identities) {
        CertificateRef certificate;
        if (keychain.copyCertificate(identity, certificate) == kStatusSuccess)
            ders.push_back(keychain.certificateData(certificate));
    }
    return ders;
}

// Counts the reads of certificate items and the listings of folders.
class CountingFiles : public fake::FaultyFiles {
public:
    using FaultyFiles::FaultyFiles;
    using FaultyFiles::read;
    std::string read(const Path& path, std::size_t limit) override {
        if (path.filename().string().starts_with("certificate-")) ++certificateReads;
        return FaultyFiles::read(path, limit);
    }
    std::vector<std::string> list(const Path& directory) override {
        ++folderListings;
        return FaultyFiles::list(directory);
    }
    int certificateReads = 0;
    int folderListings = 0;
};

TEST_F(SimKeychainTest, EveryListingSeesWhatAnotherProcessChangedJustBefore) {
    const testing::TestIdentity bob = authority->issueClient("Bob Example");
    ASSERT_EQ(importAlice(keychain), kStatusSuccess);
    ASSERT_EQ(importIdentity(keychain, bob), kStatusSuccess);
    SimKeychain observer(files, home.path());
    ASSERT_EQ(listed(observer), (std::vector<std::string>{alice->certificateDer, bob.certificateDer}));

    // Alice's certificate goes and comes back at once, later in the order: the item has the
    // same name, maybe the same size and inode, and times within the same tick.
    deleteFirstIdentity(keychain);
    EXPECT_EQ(listed(observer), (std::vector<std::string>{bob.certificateDer}));
    ASSERT_EQ(importAlice(keychain), kStatusSuccess);
    EXPECT_EQ(listed(observer), (std::vector<std::string>{bob.certificateDer, alice->certificateDer}));

    // Without its key item a certificate is no identity.
    for (const fs::path& path : storeFiles())
        if (path.filename().string().starts_with("key-") && path.extension() == ".json") fs::remove(path);
    EXPECT_EQ(listed(observer), std::vector<std::string>{});
}

// Sets the folder's modification time far back, so that any later change of its entries gives
// it another stamp, however close in time to the last listing.
void backdate(const fs::path& folder) {
    fs::last_write_time(folder, fs::file_time_type::clock::now() - std::chrono::hours(24 * 365));
}

TEST_F(SimKeychainTest, ASettledStoreIsListedFromItsStamps) {
    ASSERT_EQ(importAlice(keychain), kStatusSuccess);
    {
        // Just written: not settled, looked at in full at every listing.
        CountingFiles counting(files);
        SimKeychain observer(counting, home.path());
        ASSERT_EQ(listed(observer), std::vector<std::string>{alice->certificateDer});
        ASSERT_EQ(listed(observer), std::vector<std::string>{alice->certificateDer});
        EXPECT_EQ(counting.certificateReads, 2);
        EXPECT_EQ(counting.folderListings, 2);
    }
    CountingFiles counting(files);
    SimKeychain observer(counting, home.path());
    observer.setSettledAfter(std::chrono::nanoseconds(0));
    backdate(directory);
    ASSERT_EQ(listed(observer), std::vector<std::string>{alice->certificateDer});
    EXPECT_EQ(counting.certificateReads, 1);
    EXPECT_EQ(counting.folderListings, 1);

    // Nothing changed in the folder: its stamp alone gives the same listing.
    ASSERT_EQ(listed(observer), std::vector<std::string>{alice->certificateDer});
    EXPECT_EQ(counting.folderListings, 1);

    // Another file appears: the names are listed again, the unchanged item is known by its stamp.
    testing::writeFile(directory / "unrelated", "x");
    ASSERT_EQ(listed(observer), std::vector<std::string>{alice->certificateDer});
    EXPECT_EQ(counting.folderListings, 2);
    EXPECT_EQ(counting.certificateReads, 1);

    // Another process adds an identity, then removes the first: each listing sees it.
    backdate(directory);
    ASSERT_EQ(listed(observer), std::vector<std::string>{alice->certificateDer});
    const testing::TestIdentity bob = authority->issueClient("Bob Example");
    ASSERT_EQ(importIdentity(keychain, bob), kStatusSuccess);
    backdate(directory);
    ASSERT_EQ(listed(observer), (std::vector<std::string>{alice->certificateDer, bob.certificateDer}));
    deleteFirstIdentity(keychain);
    EXPECT_EQ(listed(observer), std::vector<std::string>{bob.certificateDer});

    // This object's own change is seen as well.
    backdate(directory);
    ASSERT_EQ(listed(observer), std::vector<std::string>{bob.certificateDer});
    ASSERT_EQ(importAlice(observer), kStatusSuccess);
    EXPECT_EQ(listed(observer), (std::vector<std::string>{bob.certificateDer, alice->certificateDer}));

    // Once the folder is gone, so are the identities.
    backdate(directory);
    ASSERT_EQ(listingStatus(observer), kStatusSuccess);
    fs::remove_all(directory);
    EXPECT_EQ(listingStatus(observer), kStatusItemNotFound);
}

TEST_F(SimKeychainTest, KnobsWrittenFromOutsideApplyAtTheNextCall) {
    const KeyRef key = importedAliceKey();
    ASSERT_FALSE(key.id.empty());
    const fs::path settings = directory / "settings.json";

    testing::writeFile(settings, R"({"accessPassword": "abc"})");
    EXPECT_EQ(keychain.setAccessWithPassword(key, access(), 0, ""), kStatusAuthFailed);
    EXPECT_EQ(keychain.setAccessWithPassword(key, access(), 3, "abc"), kStatusSuccess);

    testing::writeFile(settings, R"({"accessPassword": "abc", "refuseAccessWrites": -25299})");
    EXPECT_EQ(keychain.setAccessWithPassword(key, access(), 3, "abc"), kStatusDuplicateItem);

    testing::writeFile(settings, R"({"accessWritesUnavailable": true})");
    EXPECT_EQ(keychain.setAccessWithPassword(key, access(), 3, "abc"), std::nullopt);

    testing::writeFile(settings, R"({"listingStatus": -25295})");
    EXPECT_EQ(listingStatus(keychain), -25295);

    // A broken knob is never taken for the default.
    testing::writeFile(settings, R"({"accessPassword": 12})");
    EXPECT_EQ(listingStatus(keychain), kStatusDecode);
    EXPECT_EQ(keychain.setAccessWithPassword(key, access(), 0, ""), kStatusDecode);

    // Without knobs the keychain has its password, as a login keychain does: the empty one is
    // refused. The rare keychain with an empty password takes the empty one only.
    fs::remove(settings);
    EXPECT_EQ(listingStatus(keychain), kStatusSuccess);
    EXPECT_EQ(keychain.setAccessWithPassword(key, access(), 0, ""), kStatusAuthFailed);
    const std::string password = kSimKeychainPassword;
    EXPECT_EQ(keychain.setAccessWithPassword(key, access(), static_cast<std::uint32_t>(password.size()), password.c_str()),
              kStatusSuccess);
    testing::writeFile(settings, R"({"emptyPassword": true, "accessPassword": "abc"})");
    EXPECT_EQ(keychain.setAccessWithPassword(key, access(), 3, "abc"), kStatusAuthFailed);
    EXPECT_EQ(keychain.setAccessWithPassword(key, access(), 0, ""), kStatusSuccess);
}

// A locked keychain refuses imports and access writes while user interaction is off, the way
// a background run has it; with interaction on macOS asks to unlock it, which the stand-in
// takes as done.
TEST_F(SimKeychainTest, ALockedKeychainRefusesImportsAndAccessWritesWithoutInteraction) {
    const KeyRef key = importedAliceKey();
    ASSERT_FALSE(key.id.empty());
    SimKeychainSettings locked;
    locked.locked = true;
    locked.emptyPassword = true;
    keychain.configure(locked);
    const auto contents = [&] {
        std::vector<std::string> names;
        for (const fs::path& path : storeFiles()) names.push_back(path.filename().string() + testing::readFile(path));
        std::sort(names.begin(), names.end());
        return names;
    };
    const std::vector<std::string> before = contents();

    keychain.setUserInteractionAllowed(false);
    EXPECT_EQ(importIdentity(keychain, *bob), kStatusInteractionNotAllowed);
    EXPECT_EQ(keychain.setAccessWithPassword(key, Access{"changed", {}}, 0, ""), kStatusInteractionNotAllowed);
    EXPECT_EQ(contents(), before) << "a refused call changes nothing";
    EXPECT_EQ(listingStatus(keychain), kStatusSuccess) << "listing needs no unlocking";

    keychain.setUserInteractionAllowed(true);
    EXPECT_EQ(importIdentity(keychain, *bob), kStatusSuccess);
    EXPECT_EQ(keychain.setAccessWithPassword(key, Access{"changed", {}}, 0, ""), kStatusSuccess);
}

// The partition entry of a new key is the importer's, from its signature; one in the access
// given stays an ordinary entry beside it. A key already there keeps its access.
TEST_F(SimKeychainTest, ANewKeyGetsTheImportersPartitionOnly) {
    struct Signing : CodeSigning {
        int checkValidity(const Path&, const std::string&) override { return 0; }
        std::optional<TrustedApplication> trustedApplication(const Path&) override { return std::nullopt; }
        std::optional<std::string> applicationData(const TrustedApplication&) override { return std::nullopt; }
        std::optional<SigningInformation> ownSigningInformation() override { return information; }
        std::optional<SigningInformation> information;
    } signing;
    const Access given{"descriptor", {AclEntry{{kAuthorizationPartitionID}, std::nullopt, "6368726f6d65", 0}}};
    const struct {
        std::optional<SigningInformation> information;
        std::string partition;
    } cases[] = {
        {SigningInformation{std::string("\x01\xab", 2), std::string("TEAM123456")}, "teamid:TEAM123456"},
        {SigningInformation{std::string("\x01\xab", 2), std::nullopt}, "cdhash:01ab"},
        {SigningInformation{std::string("\x01\xab", 2), std::string()}, "cdhash:01ab"},
        {std::nullopt, kUnsignedPartition},
    };
    for (const auto& [information, partition] : cases) {
        SCOPED_TRACE(partition);
        testing::TempDir freshHome;
        signing.information = information;
        SimKeychain store(files, freshHome.path(), {}, &signing);
        ImportedItems added;
        const std::string file = testing::pkcs12(*alice, kPassphrase, testing::Pkcs12Form::tripleDes);
        ASSERT_EQ(store.importPkcs12(file, kPassphrase, given, added), kStatusSuccess);
        ASSERT_EQ(added.keys.size(), 1u);
        Access stored;
        ASSERT_EQ(store.copyAccess(added.keys[0], stored), kStatusSuccess);
        EXPECT_EQ(stored, withPartitionOf(given, partition));

        signing.information = SigningInformation{std::string("\x02", 1), std::string("OTHERTEAM1")};
        ASSERT_EQ(store.importPkcs12(testing::pkcs12(*aliceAgain, kPassphrase, testing::Pkcs12Form::tripleDes), kPassphrase,
                                     access(), added),
                  kStatusSuccess);
        EXPECT_TRUE(added.keys.empty());
        std::vector<IdentityRef> identities;
        ASSERT_EQ(store.copyIdentities(identities), kStatusSuccess);
        KeyRef shared;
        ASSERT_EQ(store.copyPrivateKey(identities.back(), shared), kStatusSuccess);
        ASSERT_EQ(store.copyAccess(shared, stored), kStatusSuccess);
        EXPECT_EQ(stored, withPartitionOf(given, partition)) << "the key kept its access";
    }
}

TEST_F(SimKeychainTest, AnInterruptedImportNeverLeavesAHalfIdentity) {
    fake::FaultyFiles faulty(files);
    for (int step = 1;; ++step) {
        testing::TempDir freshHome;
        SimKeychain store(faulty, freshHome.path());
        faulty.reset();
        faulty.failAt(step, fake::FaultyFiles::Mode::once);
        const int status = importAlice(store);
        const int mutations = faulty.mutations();
        faulty.reset();
        if (status == kStatusSuccess) {
            EXPECT_GT(step, mutations) << "a failed write was reported as success";
            break;
        }
        EXPECT_EQ(status, kStatusIO);
        EXPECT_EQ(listingStatus(store), kStatusItemNotFound) << "after failing step " << step;
        ASSERT_EQ(importAlice(store), kStatusSuccess) << "after failing step " << step;
        std::vector<IdentityRef> identities;
        ASSERT_EQ(store.copyIdentities(identities), kStatusSuccess);
        EXPECT_EQ(identities.size(), 1u);
        ASSERT_LT(step, 20);
    }
}

TEST_F(SimKeychainTest, ADamagedItemFailsTheListing) {
    ASSERT_EQ(importAlice(keychain), kStatusSuccess);
    for (const fs::path& path : storeFiles())
        if (path.filename().string().starts_with("certificate-")) testing::writeFile(path, "{\"der\": 5}");
    EXPECT_EQ(listingStatus(keychain), kStatusDecode);
}

}  // namespace
}  // namespace vorrel::platform::sim
