#pragma once
// The contract of every Keychain the agent can run on: the in-memory fake of the unit tests, the
// file-backed stand-in and the macOS keychain must answer alike, so that none drifts from the
// others. A harness gives the keychain and says what of its behaviour is the stand-ins' own:
//   kExactAccess       an access object reads back exactly as written;
//   kImportOrder       identities are listed in the order they were imported;
//   kScriptedPassword  the store's password can be set by the test (requirePassword) and
//                      writes refused with a chosen status (refuseAccessWrites); otherwise the
//                      store is made with the password "s3cret".
// and gives access(tag), an access object whose entries differ with the tag;
// addPlainCertificate(der), a certificate added as the user would, without its key; items(),
// every item of the store with its content, to compare the store before and after;
// importerPartition(), the partition securityd gives the importing program; setMacosVersion(v),
// true when the keychain is now that of macOS `v` (the Mac only is the version it runs); and
// lock(), the keychain locked.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "keychain/partitions.hpp"
#include "platform/keychain.hpp"
#include "testing/pki.hpp"

namespace vorrel::platform::contracts {

template <class Harness>
class KeychainContract : public ::testing::Test {
protected:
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

    Keychain& keychain() { return harness.keychain; }

    // The items the import created are kept in `added`.
    int import(const testing::TestIdentity& identity) { return import(identity, harness.access("a")); }
    // In the form every macOS version reads; the forms have a test of their own.
    int import(const testing::TestIdentity& identity, const Access& access) {
        return keychain().importPkcs12(testing::pkcs12(identity, "pass phrase", testing::Pkcs12Form::tripleDes), "pass phrase",
                                       access, added);
    }

    std::vector<std::string> addedCertificates() {
        std::vector<std::string> result;
        for (const CertificateRef& certificate : added.certificates) result.push_back(keychain().certificateData(certificate));
        return result;
    }

    // What an import gives a new key: the access it was given, then the partition entry of the
    // importing program.
    Access imported(Access given) {
        given.entries.push_back(AclEntry{{kAuthorizationPartitionID}, std::nullopt,
                                         keychain::partitionDescription({harness.importerPartition()}), 0});
        return given;
    }

    // The access read back from a key holds what was written to it: exactly, for the stand-ins;
    // on macOS the system adds entries of its own (the owner's), so each entry written must be
    // among those read, with at least its authorizations.
    void expectHolds(const Access& stored, const Access& written) {
        if constexpr (Harness::kExactAccess) {
            EXPECT_EQ(stored, written);
        } else {
            for (const AclEntry& entry : written.entries) {
                const bool found = std::any_of(stored.entries.begin(), stored.entries.end(), [&](const AclEntry& held) {
                    return held.applications == entry.applications && held.description == entry.description &&
                           std::all_of(entry.authorizations.begin(), entry.authorizations.end(), [&](const std::string& a) {
                               return std::find(held.authorizations.begin(), held.authorizations.end(), a) !=
                                      held.authorizations.end();
                           });
                });
                EXPECT_TRUE(found) << entry.description;
            }
        }
    }

    // The keychain's order of identities: the stand-ins keep the order of import; macOS
    // promises none, so there the same certificates in any order.
    void expectListed(std::vector<std::string> listed, std::vector<std::string> expected) {
        if constexpr (!Harness::kImportOrder) {
            std::sort(listed.begin(), listed.end());
            std::sort(expected.begin(), expected.end());
        }
        EXPECT_EQ(listed, expected);
    }

    // The listed identities as (certificate DER, key) pairs, checking each handle on the way.
    std::vector<std::pair<std::string, KeyRef>> listed() {
        std::vector<IdentityRef> identities;
        const int status = keychain().copyIdentities(identities);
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

    CertificateRef certificateOf(const std::string& der) {
        std::vector<IdentityRef> identities;
        (void)keychain().copyIdentities(identities);
        for (const IdentityRef& identity : identities) {
            CertificateRef certificate;
            if (keychain().copyCertificate(identity, certificate) == kStatusSuccess &&
                keychain().certificateData(certificate) == der)
                return certificate;
        }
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
    static inline testing::TestAuthority* authority = nullptr;
    static inline testing::TestIdentity* alice = nullptr;
    static inline testing::TestIdentity* bob = nullptr;
    static inline testing::TestIdentity* carol = nullptr;
    static inline testing::TestIdentity* aliceAgain = nullptr;  // another certificate, Alice's key
};

TYPED_TEST_SUITE_P(KeychainContract);

TYPED_TEST_P(KeychainContract, AnEmptyKeychainHasNoIdentities) {
    std::vector<IdentityRef> identities{{"left over"}};
    EXPECT_EQ(this->keychain().copyIdentities(identities), kStatusItemNotFound);
    EXPECT_TRUE(identities.empty());
    KeyRef key{"nothing"};
    Access access;
    EXPECT_EQ(this->keychain().copyAccess(key, access), kStatusItemNotFound);
    EXPECT_EQ(this->keychain().deleteCertificate(CertificateRef{"nothing"}), kStatusItemNotFound);
    EXPECT_EQ(this->keychain().deleteKey(KeyRef{"nothing"}), kStatusItemNotFound);
}

TYPED_TEST_P(KeychainContract, AnImportedIdentityIsListedWithItsCertificateKeyAndAccess) {
    const Access access = this->harness.access("alice");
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
    this->expectHolds(stored, this->imported(access));
}

// securityd makes a new key's partition entry from the importing program: a partition entry in
// the access given (the sample's names the tag) is none that securityd checks, and the list it
// checks names the importer alone.
TYPED_TEST_P(KeychainContract, ANewKeysPartitionListIsTheImportersOwn) {
    ASSERT_EQ(this->import(*this->alice, this->harness.access("given")), kStatusSuccess);
    Access stored;
    ASSERT_EQ(this->keychain().copyAccess(this->keyOf(this->alice->certificateDer), stored), kStatusSuccess);
    const std::string own = keychain::partitionDescription({this->harness.importerPartition()});
    const auto partitionEntries = std::count_if(stored.entries.begin(), stored.entries.end(), [](const AclEntry& entry) {
        return std::find(entry.authorizations.begin(), entry.authorizations.end(), kAuthorizationPartitionID) !=
               entry.authorizations.end();
    });
    // The stand-ins keep the given entry beside securityd's; on macOS securityd's is there.
    if constexpr (TypeParam::kExactAccess) {
        EXPECT_EQ(partitionEntries, 2) << "the given entry and securityd's";
    } else {
        EXPECT_GE(partitionEntries, 1);
    }
    EXPECT_TRUE(std::any_of(stored.entries.begin(), stored.entries.end(),
                            [&](const AclEntry& entry) { return entry.description == own; }));
}

TYPED_TEST_P(KeychainContract, AWrongPassPhraseOrADamagedFileImportsNothing) {
    const std::string file = testing::pkcs12(*this->alice, "right", testing::Pkcs12Form::tripleDes);
    for (const char* version : {"13.6", "14.7.1", "15.1"}) {
        if (!this->harness.setMacosVersion(version)) continue;
        SCOPED_TRACE(version);
        // Up to 14 the old decoder reports a wrong pass phrase as a failed MAC check.
        const int wrong = std::string_view(version).starts_with("15") ? kStatusAuthFailed : kStatusPkcs12VerifyFailure;
        EXPECT_EQ(this->keychain().importPkcs12(file, "wrong", this->harness.access("a"), this->added), wrong);
        EXPECT_EQ(this->keychain().importPkcs12(file, "", this->harness.access("a"), this->added), wrong);
        for (const std::string& damaged : {std::string(), file.substr(0, file.size() / 2), std::string("not a PKCS#12 file"),
                                           file + "trailing"}) {
            const int status = this->keychain().importPkcs12(damaged, "right", this->harness.access("a"), this->added);
            EXPECT_TRUE(this->added.certificates.empty() && this->added.keys.empty());
            EXPECT_NE(status, kStatusSuccess) << damaged.size();
        }
        EXPECT_TRUE(this->listed().empty());
    }
    EXPECT_EQ(this->keychain().importPkcs12(file, "right", this->harness.access("a"), this->added), kStatusSuccess);
}

// The files people have: OpenSSL 3's default, and the legacy forms that Windows, browsers, Java
// and OpenSSL before 3 write (RC2-40 needs OpenSSL's legacy provider). Up to macOS 14 the
// keychain refuses the first as it refuses a wrong pass phrase, whatever the pass phrase.
TYPED_TEST_P(KeychainContract, EachFormOfPkcs12FileImportsWhereItsMacOSReadsIt) {
    using testing::Pkcs12Form;
    const struct {
        const char* version;
        Pkcs12Form form;
        int status;
        int wrongPassphrase;
    } rows[] = {
        {"13.6", Pkcs12Form::openssl3, kStatusPkcs12VerifyFailure, kStatusPkcs12VerifyFailure},
        {"13.6", Pkcs12Form::legacyRc2, kStatusSuccess, kStatusPkcs12VerifyFailure},
        {"13.6", Pkcs12Form::tripleDes, kStatusSuccess, kStatusPkcs12VerifyFailure},
        {"14.7.1", Pkcs12Form::openssl3, kStatusPkcs12VerifyFailure, kStatusPkcs12VerifyFailure},
        {"14.7.1", Pkcs12Form::legacyRc2, kStatusSuccess, kStatusPkcs12VerifyFailure},
        {"14.7.1", Pkcs12Form::tripleDes, kStatusSuccess, kStatusPkcs12VerifyFailure},
        {"15.0", Pkcs12Form::openssl3, kStatusSuccess, kStatusAuthFailed},
        {"15.1", Pkcs12Form::legacyRc2, kStatusSuccess, kStatusAuthFailed},
        {"15.1", Pkcs12Form::tripleDes, kStatusSuccess, kStatusAuthFailed},
    };
    const std::pair<Pkcs12Form, const testing::TestIdentity*> identities[] = {
        {Pkcs12Form::openssl3, this->alice}, {Pkcs12Form::legacyRc2, this->bob}, {Pkcs12Form::tripleDes, this->carol}};
    for (const auto& row : rows) {
        if (!this->harness.setMacosVersion(row.version)) continue;
        SCOPED_TRACE(std::string(row.version) + " form " + std::to_string(static_cast<int>(row.form)));
        const testing::TestIdentity& identity =
            *std::find_if(std::begin(identities), std::end(identities), [&](const auto& entry) { return entry.first == row.form; })->second;
        const std::string file = testing::pkcs12(identity, "pass phrase", row.form);
        EXPECT_EQ(this->keychain().importPkcs12(file, "wrong", this->harness.access("a"), this->added), row.wrongPassphrase);
        const std::vector<std::string> earlier = this->listedCertificates();
        const bool before = std::find(earlier.begin(), earlier.end(), identity.certificateDer) != earlier.end();
        ASSERT_EQ(this->keychain().importPkcs12(file, "pass phrase", this->harness.access("a"), this->added), row.status);
        const std::vector<std::string> listed = this->listedCertificates();
        const bool after = std::find(listed.begin(), listed.end(), identity.certificateDer) != listed.end();
        EXPECT_EQ(after, before || row.status == kStatusSuccess);
        if (row.status != kStatusSuccess) {
            EXPECT_TRUE(this->added.certificates.empty() && this->added.keys.empty());
        }
    }
}

// The keychain skips what it holds already: importing the same file again answers 0 and
// creates nothing, and the key keeps the access it had.
TYPED_TEST_P(KeychainContract, ImportingWhatIsThereAlreadySucceedsWithNothingNew) {
    ASSERT_EQ(this->import(*this->alice), kStatusSuccess);
    const std::vector<std::string> before = this->harness.items();
    EXPECT_EQ(this->import(*this->alice, this->harness.access("other")), kStatusSuccess);
    EXPECT_TRUE(this->added.certificates.empty() && this->added.keys.empty());
    EXPECT_EQ(this->harness.items(), before);
    EXPECT_EQ(this->listedCertificates(), std::vector<std::string>{this->alice->certificateDer});
    Access access;
    ASSERT_EQ(this->keychain().copyAccess(this->keyOf(this->alice->certificateDer), access), kStatusSuccess);
    this->expectHolds(access, this->imported(this->harness.access("a")));
}

// A locked keychain answers -25308 to an import and to an access write while user interaction
// is off, and changes nothing.
TYPED_TEST_P(KeychainContract, ALockedKeychainRefusesWithoutUserInteraction) {
    ASSERT_EQ(this->import(*this->alice), kStatusSuccess);
    const KeyRef key = this->keyOf(this->alice->certificateDer);
    this->harness.lock();
    this->keychain().setUserInteractionAllowed(false);
    const std::vector<std::string> before = this->harness.items();
    EXPECT_EQ(this->import(*this->bob), kStatusInteractionNotAllowed);
    EXPECT_TRUE(this->added.certificates.empty() && this->added.keys.empty());
    const std::string password = "s3cret";
    EXPECT_EQ(this->keychain().setAccessWithPassword(key, this->harness.access("locked"), 6, password.c_str()),
              kStatusInteractionNotAllowed);
    EXPECT_EQ(this->harness.items(), before);
    this->keychain().setUserInteractionAllowed(true);
}

TYPED_TEST_P(KeychainContract, AnImportNamesOnlyTheItemsItCreated) {
    ASSERT_EQ(this->import(*this->alice), kStatusSuccess);
    EXPECT_EQ(this->addedCertificates(), std::vector<std::string>{this->alice->certificateDer});
    EXPECT_EQ(this->added.keys, std::vector<KeyRef>{this->keyOf(this->alice->certificateDer)});

    // Another certificate of the same key: the key item was there already.
    ASSERT_EQ(this->import(*this->aliceAgain), kStatusSuccess);
    EXPECT_EQ(this->addedCertificates(), std::vector<std::string>{this->aliceAgain->certificateDer});
    EXPECT_TRUE(this->added.keys.empty());
}

// A certificate the user added without its key, and a file that brings that key with another
// certificate (a renewal): the user's certificate is an identity while the key is there, and
// taking out exactly what the import created leaves every item as it was before.
TYPED_TEST_P(KeychainContract, ABareCertificateIsAnIdentityOnlyWhileItsKeyIsThere) {
    this->harness.addPlainCertificate(this->alice->certificateDer);
    EXPECT_TRUE(this->listed().empty());
    const std::vector<std::string> before = this->harness.items();

    ASSERT_EQ(this->import(*this->aliceAgain, this->harness.access("renewal")), kStatusSuccess);
    EXPECT_EQ(this->addedCertificates(), std::vector<std::string>{this->aliceAgain->certificateDer});
    ASSERT_EQ(this->added.keys.size(), 1u);
    this->expectListed(this->listedCertificates(), {this->alice->certificateDer, this->aliceAgain->certificateDer});
    EXPECT_EQ(this->keyOf(this->alice->certificateDer), this->added.keys[0]);

    const ImportedItems added = this->added;
    ASSERT_EQ(this->keychain().deleteKey(added.keys[0]), kStatusSuccess);
    EXPECT_TRUE(this->listed().empty()) << "no identity without its key";
    Access access;
    EXPECT_EQ(this->keychain().copyAccess(added.keys[0], access), kStatusItemNotFound);
    EXPECT_EQ(this->keychain().deleteKey(added.keys[0]), kStatusItemNotFound);
    ASSERT_EQ(this->keychain().deleteCertificate(added.certificates[0]), kStatusSuccess);
    EXPECT_EQ(this->harness.items(), before);

    // The user's certificate is still the keychain's: its own file brings only its key again.
    ASSERT_EQ(this->import(*this->alice), kStatusSuccess);
    EXPECT_TRUE(this->added.certificates.empty());
    EXPECT_EQ(this->added.keys.size(), 1u);
}

TYPED_TEST_P(KeychainContract, IdentitiesKeepTheirImportOrderAcrossDeleteAndReAdd) {
    for (const auto* identity : {this->bob, this->alice, this->carol}) ASSERT_EQ(this->import(*identity), kStatusSuccess);
    const std::vector<std::string> order = {this->bob->certificateDer, this->alice->certificateDer,
                                            this->carol->certificateDer};
    this->expectListed(this->listedCertificates(), order);
    this->expectListed(this->listedCertificates(), order);

    const CertificateRef middle = this->certificateOf(this->alice->certificateDer);
    ASSERT_EQ(this->keychain().deleteCertificate(middle), kStatusSuccess);
    this->expectListed(this->listedCertificates(), {this->bob->certificateDer, this->carol->certificateDer});
    ASSERT_EQ(this->keychain().addCertificate(middle), kStatusSuccess);
    this->expectListed(this->listedCertificates(), order);
}

TYPED_TEST_P(KeychainContract, DeletingACertificateLeavesItsKey) {
    ASSERT_EQ(this->import(*this->alice, this->harness.access("kept")), kStatusSuccess);
    const CertificateRef certificate = this->certificateOf(this->alice->certificateDer);
    const KeyRef key = this->keyOf(this->alice->certificateDer);

    ASSERT_EQ(this->keychain().deleteCertificate(certificate), kStatusSuccess);
    EXPECT_TRUE(this->listed().empty());
    EXPECT_EQ(this->keychain().deleteCertificate(certificate), kStatusItemNotFound);
    // The handle still answers for the deleted certificate, as a certificate reference does.
    EXPECT_EQ(this->keychain().certificateData(certificate), this->alice->certificateDer);
    Access access;
    ASSERT_EQ(this->keychain().copyAccess(key, access), kStatusSuccess);
    this->expectHolds(access, this->imported(this->harness.access("kept")));

    ASSERT_EQ(this->keychain().addCertificate(certificate), kStatusSuccess);
    EXPECT_EQ(this->keyOf(this->alice->certificateDer), key);
    EXPECT_EQ(this->keychain().addCertificate(certificate), kStatusDuplicateItem);
}

TYPED_TEST_P(KeychainContract, ImportingADeletedCertificateAgainTakesUpItsKeptKey) {
    ASSERT_EQ(this->import(*this->alice, this->harness.access("first")), kStatusSuccess);
    const KeyRef key = this->keyOf(this->alice->certificateDer);
    ASSERT_EQ(this->keychain().deleteCertificate(this->certificateOf(this->alice->certificateDer)), kStatusSuccess);

    ASSERT_EQ(this->import(*this->alice, this->harness.access("second")), kStatusSuccess);
    EXPECT_EQ(this->keyOf(this->alice->certificateDer), key);
    Access access;
    ASSERT_EQ(this->keychain().copyAccess(key, access), kStatusSuccess);
    this->expectHolds(access, this->imported(this->harness.access("first")));
}

TYPED_TEST_P(KeychainContract, CertificatesOfOneKeyShareOneKeyItem) {
    ASSERT_EQ(this->import(*this->alice), kStatusSuccess);
    ASSERT_EQ(this->import(*this->bob), kStatusSuccess);
    ASSERT_EQ(this->import(*this->aliceAgain), kStatusSuccess);
    const auto identities = this->listed();
    ASSERT_EQ(identities.size(), 3u);
    EXPECT_EQ(identities[0].second, identities[2].second);
    EXPECT_FALSE(identities[0].second == identities[1].second);
}

TYPED_TEST_P(KeychainContract, AccessWritesNeedTheStorePassword) {
    ASSERT_EQ(this->import(*this->alice), kStatusSuccess);
    const KeyRef key = this->keyOf(this->alice->certificateDer);
    const std::string buffer = std::string("s3cret") + '\0' + "tail";
    Access stored;

    if constexpr (TypeParam::kScriptedPassword) {
        // The rare keychain whose password is empty.
        this->harness.requirePassword("");
        EXPECT_EQ(this->keychain().setAccessWithPassword(key, this->harness.access("open"), 0, ""), kStatusSuccess);
        ASSERT_EQ(this->keychain().copyAccess(key, stored), kStatusSuccess);
        this->expectHolds(stored, this->harness.access("open"));
        this->harness.requirePassword("s3cret");
    }
    // From here the store's password is "s3cret" (a real keychain is made with it).
    EXPECT_EQ(this->keychain().setAccessWithPassword(key, this->harness.access("empty"), 0, ""), kStatusAuthFailed);
    EXPECT_EQ(this->keychain().setAccessWithPassword(key, this->harness.access("wrong"), 5, "s3crex"), kStatusAuthFailed);
    // Only `length` bytes count: a prefix or a longer text is another password.
    EXPECT_EQ(this->keychain().setAccessWithPassword(key, this->harness.access("prefix"), 5, buffer.c_str()), kStatusAuthFailed);
    EXPECT_EQ(this->keychain().setAccessWithPassword(key, this->harness.access("longer"), 7, buffer.c_str()), kStatusAuthFailed);
    if constexpr (TypeParam::kScriptedPassword) {
        ASSERT_EQ(this->keychain().copyAccess(key, stored), kStatusSuccess);
        this->expectHolds(stored, this->harness.access("open"));
    }

    EXPECT_EQ(this->keychain().setAccessWithPassword(key, this->harness.access("right"), 6, buffer.c_str()), kStatusSuccess);
    ASSERT_EQ(this->keychain().copyAccess(key, stored), kStatusSuccess);
    this->expectHolds(stored, this->harness.access("right"));

    if constexpr (TypeParam::kScriptedPassword) {
        this->harness.refuseAccessWrites(kStatusDuplicateItem);
        EXPECT_EQ(this->keychain().setAccessWithPassword(key, this->harness.access("refused"), 6, buffer.c_str()),
                  kStatusDuplicateItem);
        EXPECT_EQ(this->keychain().setAccessWithPassword(key, this->harness.access("refused"), 0, ""), kStatusAuthFailed);
        ASSERT_EQ(this->keychain().copyAccess(key, stored), kStatusSuccess);
        this->expectHolds(stored, this->harness.access("right"));
    }

    EXPECT_EQ(this->keychain().setAccessWithPassword(KeyRef{"no such key"}, this->harness.access("x"), 6, buffer.c_str()),
              kStatusItemNotFound);
}

TYPED_TEST_P(KeychainContract, TheUserInteractionSwitchIsKept) {
    EXPECT_TRUE(this->harness.interactionAllowed());
    this->keychain().setUserInteractionAllowed(false);
    EXPECT_FALSE(this->harness.interactionAllowed());
    this->keychain().setUserInteractionAllowed(true);
    EXPECT_TRUE(this->harness.interactionAllowed());
}

REGISTER_TYPED_TEST_SUITE_P(KeychainContract, AnEmptyKeychainHasNoIdentities,
                            AnImportedIdentityIsListedWithItsCertificateKeyAndAccess, ANewKeysPartitionListIsTheImportersOwn,
                            AWrongPassPhraseOrADamagedFileImportsNothing, EachFormOfPkcs12FileImportsWhereItsMacOSReadsIt,
                            ImportingWhatIsThereAlreadySucceedsWithNothingNew, ALockedKeychainRefusesWithoutUserInteraction,
                            AnImportNamesOnlyTheItemsItCreated,
                            ABareCertificateIsAnIdentityOnlyWhileItsKeyIsThere,
                            IdentitiesKeepTheirImportOrderAcrossDeleteAndReAdd, DeletingACertificateLeavesItsKey,
                            ImportingADeletedCertificateAgainTakesUpItsKeptKey, CertificatesOfOneKeyShareOneKeyItem,
                            AccessWritesNeedTheStorePassword, TheUserInteractionSwitchIsKept);

}  // namespace vorrel::platform::contracts
