// One contract for every Keychain the agent can run on: the in-memory fake of the unit tests
// and the file-backed stand-in must answer alike, so that neither drifts from the other.

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/fake/memory_keychain.hpp"
#include "platform/posix/posix_files.hpp"
#include "platform/sim/keychain/sim_keychain.hpp"
#include "testing/pki.hpp"
#include "testing/temp_dir.hpp"

namespace vorrel::platform {
namespace {

// Both harnesses offer the same five operations under the same names, because each test body is
// compiled once per harness. Here the settings go straight into the fake's public fields.
struct MemoryHarness {
    fake::MemoryKeychain keychain;
    void requirePassword(const std::string& password) { keychain.accessPassword = password; }
    void refuseAccessWrites(int status) { keychain.refuseAccessWrites = status; }
    bool interactionAllowed() const { return keychain.userInteractionAllowed(); }
    void addPlainCertificate(const std::string& der) { keychain.addPlainCertificate(der); }
    // Gives names only, while SimHarness gives names with file bytes. The two forms never meet: a
    // test compares this list only with an earlier one from the same harness.
    std::vector<std::string> items() const { return keychain.itemNames(); }
};

// The order of the members matters. The keychain is built from files and home.path(), so both must
// be declared before it; destruction runs backwards, so the keychain is gone before its temporary
// directory is.
struct SimHarness {
    testing::TempDir home;
    posix::PosixFiles files;
    sim::SimKeychain keychain{files, home.path()};
    // Kept between calls because configure is handed the whole structure. After requirePassword
    // and then refuseAccessWrites the second call passes the password again; with a fresh
    // structure it would be dropped, and AccessWritesNeedTheStorePassword would no longer see
    // kStatusAuthFailed for an empty password.
    sim::SimKeychainSettings settings;
    void requirePassword(const std::string& password) {
        settings.accessPassword = password;
        keychain.configure(settings);
    }
    void refuseAccessWrites(int status) {
        settings.refuseAccessWrites = status;
        keychain.configure(settings);
    }
    bool interactionAllowed() const { return keychain.userInteractionAllowed(); }
    void addPlainCertificate(const std::string& der) { keychain.addPlainCertificate(der); }
    // Every item file with its bytes.
    std::vector<std::string> items() {
        std::vector<std::string> result;
        // settings.json lies in the same directory but holds no item, so it is left out and a
        // change of settings does not look like a change of the keychain's contents.
        for (const std::string& name : files.list(keychain.directory()))
            if (name != "settings.json") result.push_back(name + " " + testing::readFile(keychain.directory() / name));
        // Sorted so that two snapshots can be compared with == whatever order the directory
        // listing has.
        std::sort(result.begin(), result.end());
        return result;
    }
};

// The tag goes into both entries, so accesses made with different tags compare unequal and a test
// can tell which import or write a stored access came from. The entries cover both shapes of the
// application list: present with one element, and absent. The length 5 is needed because the
// literal holds a NUL: without it the string would stop after "app", and the test would not show
// that a keychain keeps NUL and non-text bytes intact.
Access sampleAccess(const std::string& tag) {
    return Access{"Vorrel Certificate Assistant",
                  {AclEntry{{kAuthorizationSign, "ACLAuthorizationDecrypt"},
                            std::vector<std::string>{std::string("app\0\xff", 5) + tag},
                            "Vorrel Certificate Assistant",
                            0},
                   AclEntry{{kAuthorizationPartitionID}, std::nullopt, "3c3f786d6c" + tag, 7}}};
}

// Each test gets a new fixture object and with it a new harness, so it starts on an empty
// keychain. The certificates are static and shared by the tests of one harness type; tests must
// only read them.
template <class Harness>
class KeychainContract : public ::testing::Test {
protected:
    // Runs once for each harness type, and each type has its own set of these static pointers.
    // Alice must be issued before aliceAgain, which is given her identity so that the new
    // certificate is made for the same key.
    static void SetUpTestSuite() {
        authority = new testing::TestAuthority("Contract CA");
        alice = new testing::TestIdentity(authority->issueClient("Alice Example"));
        bob = new testing::TestIdentity(authority->issueClient("Bob Example"));
        carol = new testing::TestIdentity(authority->issueClient("Carol Example"));
        aliceAgain = new testing::TestIdentity(authority->issueClient("Alice Renewed", alice));
    }
    static void TearDownTestSuite() {
        delete aliceAgain;
        delete carol;
        delete bob;
        delete alice;
        delete authority;
    }

    // Returns the interface, not the concrete class, so the tests can use only what every Keychain
    // offers. Whatever lies outside the interface goes through the harness.
    Keychain& keychain() { return harness.keychain; }

    // The items the import created are kept in `added`.
    int import(const testing::TestIdentity& identity, const Access& access = sampleAccess("a")) {
        // Each call hands over the same `added`, and the tests expect it to hold the result of the
        // latest import alone. Read or copy it before importing again.
        return keychain().importPkcs12(testing::pkcs12(identity, "pass phrase"), "pass phrase", access, added);
    }

    // Turns the handles into certificate bytes, so that a result can be compared with a
    // TestIdentity without knowing what a handle looks like inside.
    std::vector<std::string> addedCertificates() {
        std::vector<std::string> result;
        for (const CertificateRef& certificate : added.certificates) result.push_back(keychain().certificateData(certificate));
        return result;
    }

    // The listed identities as (certificate DER, key) pairs, checking each handle on the way.
    std::vector<std::pair<std::string, KeyRef>> listed() {
        std::vector<IdentityRef> identities;
        const int status = keychain().copyIdentities(identities);
        // Two answers are allowed, and the next check ties them to the list: kStatusItemNotFound
        // exactly when it is empty. Success with no identities fails, and so does
        // kStatusItemNotFound with one. Since nearly every test lists identities through here, the
        // rule is checked again after each change.
        EXPECT_TRUE(status == kStatusSuccess || status == kStatusItemNotFound) << status;
        EXPECT_EQ(status == kStatusItemNotFound, identities.empty());
        std::vector<std::pair<std::string, KeyRef>> result;
        for (const IdentityRef& identity : identities) {
            CertificateRef certificate;
            KeyRef key;
            EXPECT_EQ(keychain().copyCertificate(identity, certificate), kStatusSuccess);
            EXPECT_EQ(keychain().copyPrivateKey(identity, key), kStatusSuccess);
            result.emplace_back(keychain().certificateData(certificate), key);
        }
        return result;
    }

    std::vector<std::string> listedCertificates() {
        std::vector<std::string> result;
        for (const auto& [der, key] : listed()) result.push_back(der);
        return result;
    }

    // Searches the identities itself because listed() gives back the certificate bytes but not the
    // handle, which deleteCertificate and addCertificate need. The status can be ignored: an empty
    // list falls through to the failure below.
    CertificateRef certificateOf(const std::string& der) {
        std::vector<IdentityRef> identities;
        keychain().copyIdentities(identities);
        for (const IdentityRef& identity : identities) {
            CertificateRef certificate;
            if (keychain().copyCertificate(identity, certificate) == kStatusSuccess &&
                keychain().certificateData(certificate) == der)
                return certificate;
        }
        // GoogleTest's fatal assertions work only in functions returning void, so this records a
        // failure and returns an empty handle. The calling test runs on and may report further
        // failures that follow from this one.
        ADD_FAILURE() << "certificate not listed";
        return {};
    }

    KeyRef keyOf(const std::string& der) {
        for (const auto& [listedDer, key] : listed())
            if (listedDer == der) return key;
        ADD_FAILURE() << "certificate not listed";
        return {};
    }

    Harness harness;
    ImportedItems added;
    // Inline static members need no definition outside the class template. They stay null until
    // SetUpTestSuite has run, so they must not be used in static initialisers.
    static inline testing::TestAuthority* authority = nullptr;
    static inline testing::TestIdentity* alice = nullptr;
    static inline testing::TestIdentity* bob = nullptr;
    static inline testing::TestIdentity* carol = nullptr;
    static inline testing::TestIdentity* aliceAgain = nullptr;  // another certificate, Alice's key
};

// The tests are written against a type parameter and run only for the types instantiated at the
// end. As the base class depends on that parameter, its members must be reached through `this->`.
TYPED_TEST_SUITE_P(KeychainContract);

TYPED_TEST_P(KeychainContract, AnEmptyKeychainHasNoIdentities) {
    // Starts with an entry in the list, so the test fails if copyIdentities leaves old contents in
    // place when it finds nothing.
    std::vector<IdentityRef> identities{{"left over"}};
    EXPECT_EQ(this->keychain().copyIdentities(identities), kStatusItemNotFound);
    EXPECT_TRUE(identities.empty());
    KeyRef key{"nothing"};
    Access access;
    EXPECT_EQ(this->keychain().copyAccess(key, access), kStatusItemNotFound);
    EXPECT_EQ(this->keychain().deleteCertificate(CertificateRef{"nothing"}), kStatusItemNotFound);
    EXPECT_EQ(this->keychain().deleteKey(KeyRef{"nothing"}), kStatusItemNotFound);
}

// Follows one identity through the whole interface: identity to certificate and key, certificate
// to bytes and name, key to access. The access must come back equal in every compared field,
// including the binary application data.
TYPED_TEST_P(KeychainContract, AnImportedIdentityIsListedWithItsCertificateKeyAndAccess) {
    const Access access = sampleAccess("alice");
    ASSERT_EQ(this->import(*this->alice, access), kStatusSuccess);

    std::vector<IdentityRef> identities;
    ASSERT_EQ(this->keychain().copyIdentities(identities), kStatusSuccess);
    ASSERT_EQ(identities.size(), 1u);
    CertificateRef certificate;
    ASSERT_EQ(this->keychain().copyCertificate(identities[0], certificate), kStatusSuccess);
    EXPECT_EQ(this->keychain().certificateData(certificate), this->alice->certificateDer);
    EXPECT_EQ(this->keychain().commonName(certificate), std::optional<std::string>("Alice Example"));
    KeyRef key;
    ASSERT_EQ(this->keychain().copyPrivateKey(identities[0], key), kStatusSuccess);
    Access stored;
    ASSERT_EQ(this->keychain().copyAccess(key, stored), kStatusSuccess);
    EXPECT_EQ(stored, access);
}

TYPED_TEST_P(KeychainContract, AWrongPassPhraseOrADamagedFileImportsNothing) {
    const std::string file = testing::pkcs12(*this->alice, "right");
    EXPECT_EQ(this->keychain().importPkcs12(file, "wrong", sampleAccess("a"), this->added), kStatusAuthFailed);
    EXPECT_EQ(this->keychain().importPkcs12(file, "", sampleAccess("a"), this->added), kStatusAuthFailed);
    // Four kinds of damage: an empty file, the first half of a real one, plain text, and a
    // complete file with extra bytes after its end. The last one shows that a keychain may not
    // simply stop reading where the valid data stops.
    for (const std::string& damaged : {std::string(), file.substr(0, file.size() / 2), std::string("not a PKCS#12 file"),
                                       file + "trailing"}) {
        const int status = this->keychain().importPkcs12(damaged, "right", sampleAccess("a"), this->added);
        EXPECT_TRUE(this->added.certificates.empty() && this->added.keys.empty());
        // Only a wrong pass phrase has a fixed status. For damaged data any status but success
        // will do, so the two keychains may differ here.
        EXPECT_NE(status, kStatusSuccess) << damaged.size();
    }
    EXPECT_TRUE(this->listed().empty());
    // The same file with the right pass phrase must still succeed. That shows the file itself was
    // good and that no failed attempt left a certificate behind, which would make this import a
    // duplicate.
    EXPECT_EQ(this->keychain().importPkcs12(file, "right", sampleAccess("a"), this->added), kStatusSuccess);
}

// The files people have: OpenSSL 3's default, and the legacy forms that Windows, browsers, Java
// and OpenSSL before 3 write (RC2-40 needs OpenSSL's legacy provider).
TYPED_TEST_P(KeychainContract, EveryFormOfPkcs12FileImportsWithItsKey) {
    // Each form has an identity of its own, since a second file with the same certificate would be
    // refused as a duplicate whatever its form.
    const std::pair<testing::Pkcs12Form, const testing::TestIdentity*> forms[] = {
        {testing::Pkcs12Form::openssl3, this->alice},
        {testing::Pkcs12Form::legacyRc2, this->bob},
        {testing::Pkcs12Form::tripleDes, this->carol},
    };
    for (const auto& [form, identity] : forms) {
        SCOPED_TRACE(static_cast<int>(form));
        const std::string file = testing::pkcs12(*identity, "pass phrase", form);
        EXPECT_EQ(this->keychain().importPkcs12(file, "wrong", sampleAccess("a"), this->added), kStatusAuthFailed);
        ASSERT_EQ(this->keychain().importPkcs12(file, "pass phrase", sampleAccess("a"), this->added), kStatusSuccess);
        // Finding the key by the certificate and then reading its access shows that the private
        // key was imported too, not just the certificate.
        const KeyRef key = this->keyOf(identity->certificateDer);
        Access stored;
        EXPECT_EQ(this->keychain().copyAccess(key, stored), kStatusSuccess);
    }
    EXPECT_EQ(this->listedCertificates().size(), 3u);
}

// The first import filled `added`, so finding it empty shows that the refused import cleared it.
// The refused import asked for another access; the stored one must still be that of the first,
// tagged "a".
TYPED_TEST_P(KeychainContract, ACertificateAlreadyThereIsADuplicate) {
    ASSERT_EQ(this->import(*this->alice), kStatusSuccess);
    EXPECT_EQ(this->import(*this->alice, sampleAccess("other")), kStatusDuplicateItem);
    EXPECT_TRUE(this->added.certificates.empty() && this->added.keys.empty());
    EXPECT_EQ(this->listedCertificates(), std::vector<std::string>{this->alice->certificateDer});
    Access access;
    ASSERT_EQ(this->keychain().copyAccess(this->keyOf(this->alice->certificateDer), access), kStatusSuccess);
    EXPECT_EQ(access, sampleAccess("a"));
}

TYPED_TEST_P(KeychainContract, AnImportNamesOnlyTheItemsItCreated) {
    ASSERT_EQ(this->import(*this->alice), kStatusSuccess);
    EXPECT_EQ(this->addedCertificates(), std::vector<std::string>{this->alice->certificateDer});
    EXPECT_EQ(this->added.keys, std::vector<KeyRef>{this->keyOf(this->alice->certificateDer)});

    // Another certificate of the same key: the key item was there already.
    ASSERT_EQ(this->import(*this->aliceAgain), kStatusSuccess);
    EXPECT_EQ(this->addedCertificates(), std::vector<std::string>{this->aliceAgain->certificateDer});
    // A caller that undoes an import by deleting what `added` names would otherwise delete the key
    // that Alice's first certificate still uses.
    EXPECT_TRUE(this->added.keys.empty());
}

// A certificate the user added without its key, and a file that brings that key with another
// certificate (a renewal): the user's certificate is an identity while the key is there, and
// taking out exactly what the import created leaves every item as it was before.
TYPED_TEST_P(KeychainContract, ABareCertificateIsAnIdentityOnlyWhileItsKeyIsThere) {
    this->harness.addPlainCertificate(this->alice->certificateDer);
    EXPECT_TRUE(this->listed().empty());
    const std::vector<std::string> before = this->harness.items();

    ASSERT_EQ(this->import(*this->aliceAgain, sampleAccess("renewal")), kStatusSuccess);
    EXPECT_EQ(this->addedCertificates(), std::vector<std::string>{this->aliceAgain->certificateDer});
    ASSERT_EQ(this->added.keys.size(), 1u);
    // Alice's certificate comes first because it was in the keychain first, even though it became
    // an identity only when the later import brought the key.
    EXPECT_EQ(this->listedCertificates(),
              (std::vector<std::string>{this->alice->certificateDer, this->aliceAgain->certificateDer}));
    EXPECT_EQ(this->keyOf(this->alice->certificateDer), this->added.keys[0]);

    const ImportedItems added = this->added;
    // The key goes first, while both certificates are still there, so that the empty list can only
    // come from the missing key.
    ASSERT_EQ(this->keychain().deleteKey(added.keys[0]), kStatusSuccess);
    EXPECT_TRUE(this->listed().empty()) << "no identity without its key";
    Access access;
    EXPECT_EQ(this->keychain().copyAccess(added.keys[0], access), kStatusItemNotFound);
    EXPECT_EQ(this->keychain().deleteKey(added.keys[0]), kStatusItemNotFound);
    ASSERT_EQ(this->keychain().deleteCertificate(added.certificates[0]), kStatusSuccess);
    // For SimHarness this compares file names and bytes, so a leftover file or a rewritten
    // certificate fails the test even if the interface would not show it.
    EXPECT_EQ(this->harness.items(), before);

    // The user's certificate is still the keychain's: its own file is a duplicate of it.
    EXPECT_EQ(this->import(*this->alice), kStatusDuplicateItem);
}

// The import order Bob, Alice, Carol is not alphabetical, so sorting by name would be noticed.
// Listing twice shows that reading does not disturb the order.
TYPED_TEST_P(KeychainContract, IdentitiesKeepTheirImportOrderAcrossDeleteAndReAdd) {
    for (const auto* identity : {this->bob, this->alice, this->carol}) ASSERT_EQ(this->import(*identity), kStatusSuccess);
    const std::vector<std::string> order = {this->bob->certificateDer, this->alice->certificateDer,
                                            this->carol->certificateDer};
    EXPECT_EQ(this->listedCertificates(), order);
    EXPECT_EQ(this->listedCertificates(), order);

    const CertificateRef middle = this->certificateOf(this->alice->certificateDer);
    ASSERT_EQ(this->keychain().deleteCertificate(middle), kStatusSuccess);
    EXPECT_EQ(this->listedCertificates(), (std::vector<std::string>{this->bob->certificateDer, this->carol->certificateDer}));
    // The re-added certificate must return to its old place between the other two, not go to the
    // end. A keychain therefore has to remember a certificate's position beyond its deletion.
    ASSERT_EQ(this->keychain().addCertificate(middle), kStatusSuccess);
    EXPECT_EQ(this->listedCertificates(), order);
}

TYPED_TEST_P(KeychainContract, DeletingACertificateLeavesItsKey) {
    ASSERT_EQ(this->import(*this->alice, sampleAccess("kept")), kStatusSuccess);
    const CertificateRef certificate = this->certificateOf(this->alice->certificateDer);
    const KeyRef key = this->keyOf(this->alice->certificateDer);

    ASSERT_EQ(this->keychain().deleteCertificate(certificate), kStatusSuccess);
    EXPECT_TRUE(this->listed().empty());
    EXPECT_EQ(this->keychain().deleteCertificate(certificate), kStatusItemNotFound);
    // The handle still answers for the deleted certificate, as a certificate reference does.
    EXPECT_EQ(this->keychain().certificateData(certificate), this->alice->certificateDer);
    Access access;
    ASSERT_EQ(this->keychain().copyAccess(key, access), kStatusSuccess);
    EXPECT_EQ(access, sampleAccess("kept"));

    // Adding back needs only the handle from before the deletion. The certificate must pair with
    // the kept key again and yield an equal key handle; adding it once more is a duplicate.
    ASSERT_EQ(this->keychain().addCertificate(certificate), kStatusSuccess);
    EXPECT_EQ(this->keyOf(this->alice->certificateDer), key);
    EXPECT_EQ(this->keychain().addCertificate(certificate), kStatusDuplicateItem);
}

TYPED_TEST_P(KeychainContract, ImportingADeletedCertificateAgainTakesUpItsKeptKey) {
    ASSERT_EQ(this->import(*this->alice, sampleAccess("first")), kStatusSuccess);
    const KeyRef key = this->keyOf(this->alice->certificateDer);
    ASSERT_EQ(this->keychain().deleteCertificate(this->certificateOf(this->alice->certificateDer)), kStatusSuccess);

    // Succeeds although the key is still there, because a duplicate is judged by the certificate
    // alone. The access passed along is dropped: the kept key holds on to "first".
    ASSERT_EQ(this->import(*this->alice, sampleAccess("second")), kStatusSuccess);
    EXPECT_EQ(this->keyOf(this->alice->certificateDer), key);
    Access access;
    ASSERT_EQ(this->keychain().copyAccess(key, access), kStatusSuccess);
    EXPECT_EQ(access, sampleAccess("first"));
}

TYPED_TEST_P(KeychainContract, CertificatesOfOneKeyShareOneKeyItem) {
    ASSERT_EQ(this->import(*this->alice), kStatusSuccess);
    ASSERT_EQ(this->import(*this->bob), kStatusSuccess);
    ASSERT_EQ(this->import(*this->aliceAgain), kStatusSuccess);
    const auto identities = this->listed();
    ASSERT_EQ(identities.size(), 3u);
    // The list is in import order, so 0 and 2 are Alice's two certificates and 1 is Bob's. The
    // check against Bob rules out a keychain that gives every identity the same key.
    EXPECT_EQ(identities[0].second, identities[2].second);
    EXPECT_FALSE(identities[0].second == identities[1].second);
}

TYPED_TEST_P(KeychainContract, AccessWritesNeedTheStorePassword) {
    ASSERT_EQ(this->import(*this->alice), kStatusSuccess);
    const KeyRef key = this->keyOf(this->alice->certificateDer);
    // The password, a NUL and more text in one buffer, so that only the length argument decides
    // what is compared. Length 5 cuts off the last letter, 6 is the exact password, and 7 takes in
    // the NUL. Code that read up to the NUL instead would accept all three.
    const std::string buffer = std::string("s3cret") + '\0' + "tail";
    Access stored;

    EXPECT_EQ(this->keychain().setAccessWithPassword(key, sampleAccess("open"), 0, ""), kStatusSuccess);
    ASSERT_EQ(this->keychain().copyAccess(key, stored), kStatusSuccess);
    EXPECT_EQ(stored, sampleAccess("open"));

    this->harness.requirePassword("s3cret");
    EXPECT_EQ(this->keychain().setAccessWithPassword(key, sampleAccess("empty"), 0, ""), kStatusAuthFailed);
    EXPECT_EQ(this->keychain().setAccessWithPassword(key, sampleAccess("wrong"), 5, "s3crex"), kStatusAuthFailed);
    // Only `length` bytes count: a prefix or a longer text is another password.
    EXPECT_EQ(this->keychain().setAccessWithPassword(key, sampleAccess("prefix"), 5, buffer.c_str()), kStatusAuthFailed);
    EXPECT_EQ(this->keychain().setAccessWithPassword(key, sampleAccess("longer"), 7, buffer.c_str()), kStatusAuthFailed);
    ASSERT_EQ(this->keychain().copyAccess(key, stored), kStatusSuccess);
    // None of the refused writes may have changed anything, so the access is still the one written
    // before a password was required.
    EXPECT_EQ(stored, sampleAccess("open"));

    EXPECT_EQ(this->keychain().setAccessWithPassword(key, sampleAccess("right"), 6, buffer.c_str()), kStatusSuccess);
    ASSERT_EQ(this->keychain().copyAccess(key, stored), kStatusSuccess);
    EXPECT_EQ(stored, sampleAccess("right"));

    // From here a write with the right password gets the configured status, while an empty
    // password still gets kStatusAuthFailed: the password is checked before the refusal applies.
    // Neither may change the stored access.
    this->harness.refuseAccessWrites(kStatusDuplicateItem);
    EXPECT_EQ(this->keychain().setAccessWithPassword(key, sampleAccess("refused"), 6, buffer.c_str()),
              kStatusDuplicateItem);
    EXPECT_EQ(this->keychain().setAccessWithPassword(key, sampleAccess("refused"), 0, ""), kStatusAuthFailed);
    ASSERT_EQ(this->keychain().copyAccess(key, stored), kStatusSuccess);
    EXPECT_EQ(stored, sampleAccess("right"));

    // The refusal is still in force, so this also shows that an unknown key is reported ahead of
    // it.
    EXPECT_EQ(this->keychain().setAccessWithPassword(KeyRef{"no such key"}, sampleAccess("x"), 6, buffer.c_str()),
              kStatusItemNotFound);
}

TYPED_TEST_P(KeychainContract, TheUserInteractionSwitchIsKept) {
    EXPECT_TRUE(this->harness.interactionAllowed());
    this->keychain().setUserInteractionAllowed(false);
    EXPECT_FALSE(this->harness.interactionAllowed());
    this->keychain().setUserInteractionAllowed(true);
    EXPECT_TRUE(this->harness.interactionAllowed());
}

// A new test must be added to this list as well. GoogleTest stops the program at start-up when a
// test of the suite is defined but not named here.
REGISTER_TYPED_TEST_SUITE_P(KeychainContract, AnEmptyKeychainHasNoIdentities,
                            AnImportedIdentityIsListedWithItsCertificateKeyAndAccess,
                            AWrongPassPhraseOrADamagedFileImportsNothing, EveryFormOfPkcs12FileImportsWithItsKey,
                            ACertificateAlreadyThereIsADuplicate, AnImportNamesOnlyTheItemsItCreated,
                            ABareCertificateIsAnIdentityOnlyWhileItsKeyIsThere,
                            IdentitiesKeepTheirImportOrderAcrossDeleteAndReAdd, DeletingACertificateLeavesItsKey,
                            ImportingADeletedCertificateAgainTakesUpItsKeptKey, CertificatesOfOneKeyShareOneKeyItem,
                            AccessWritesNeedTheStorePassword, TheUserInteractionSwitchIsKept);

using Keychains = ::testing::Types<MemoryHarness, SimHarness>;
// Runs every test once per type in Keychains, with type index 0 for MemoryHarness and 1 for
// SimHarness in the test names. Another keychain joins the contract with a harness of the same
// members and an entry in that list.
INSTANTIATE_TYPED_TEST_SUITE_P(Both, KeychainContract, Keychains);

}  // namespace
}  // namespace vorrel::platform
