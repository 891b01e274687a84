#include "keychain/import.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "chrome/chrome_component.hpp"
#include "core/base64.hpp"
#include "core/errors.hpp"
#include "keychain/code_identity.hpp"
#include "keychain/identities.hpp"
#include "core/macos_version.hpp"
#include "keychain/key_access.hpp"
#include "keychain/partitions.hpp"
#include "keychain/pkcs12_work.hpp"
#include "testing/failures.hpp"
#include "testing/pki.hpp"
#include "testing/temp_dir.hpp"
#include "testing/test_context.hpp"

namespace vorrel::keychain {
namespace {

using testing::failureCode;

// The bundle as the panel would send it, read as the transaction reads it.
bool importBundle(core::Context& context, const core::Json& bundle) {
    return importIdentity(context, panel::Bundle::parse(core::serialize(bundle)));
}

class ImportTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        authority = new testing::TestAuthority("Import CA");
        alice = new testing::TestIdentity(authority->issueClient("Alice Example"));
        file = new std::string(testing::pkcs12(*alice, "right pass phrase"));
    }
    static void TearDownTestSuite() {
        delete file;
        delete alice;
        delete authority;
    }

    core::Json bundle(const std::string& password = "right pass phrase") const {
        return {{"p12", core::encodeBase64(*file)}, {"password", password}, {"fingerprint", alice->fingerprint}};
    }
    std::vector<std::string> fingerprints() {
        std::vector<std::string> listed;
        for (const Identity& identity : identities(mac.context())) listed.push_back(identity.fingerprint);
        return listed;
    }

    testing::TestMac mac;
    platform::fake::MemoryKeychain& keychain = mac.memoryKeychain();
    platform::fake::FakeCodeSigning& signing = mac.fakeCodeSigning();
    static inline testing::TestAuthority* authority = nullptr;
    static inline testing::TestIdentity* alice = nullptr;
    static inline std::string* file = nullptr;
};

TEST_F(ImportTest, TheRightPassPhraseInstallsTheIdentityWithChromesAccess) {
    EXPECT_TRUE(importBundle(mac.context(), bundle()));
    EXPECT_EQ(fingerprints(), std::vector<std::string>{alice->fingerprint});

    ASSERT_EQ(signing.checks.size(), 1u);
    EXPECT_EQ(signing.checks[0].first, mac.context().systemPath(chrome::kChromeBundlePath));
    EXPECT_EQ(signing.checks[0].second, kChromeRequirement);
    const auto names = keychain.keyNames();
    ASSERT_EQ(names.size(), 1u);
    // The access given, and after it the partition entry securityd makes: the importer's only.
    platform::Access expected = initialChromeAccess(mac.context(), chromeAuthorization(mac.context()));
    expected.entries.push_back(platform::AclEntry{{platform::kAuthorizationPartitionID}, std::nullopt,
                                                  partitionDescription({keychain.importerPartition}), 0});
    EXPECT_EQ(keychain.accessOf(names[0]), expected);
}

// macOS 13 and 14 read only the older forms: a file in OpenSSL 3's default form reaches their
// keychain re-encoded (with the same pass phrase), also where the version cannot be read; from
// 15 every file goes as received, and an older form goes as received everywhere.
TEST_F(ImportTest, EachMacOSGetsAFormItReads) {
    using testing::Pkcs12Form;
    const struct {
        std::optional<std::string> version;  // SystemVersion.plist's; none: no file
        Pkcs12Form form;
        bool asReceived;
    } cases[] = {
        {"13.6", Pkcs12Form::openssl3, false},   {"14.7.1", Pkcs12Form::openssl3, false},
        {std::nullopt, Pkcs12Form::openssl3, false}, {"15.0", Pkcs12Form::openssl3, true},
        {"15.1", Pkcs12Form::openssl3, true},    {"13.6", Pkcs12Form::legacyRc2, true},
        {"13.6", Pkcs12Form::tripleDes, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version.value_or("none") + " form " + std::to_string(static_cast<int>(c.form)));
        testing::TestMac fresh;
        platform::fake::MemoryKeychain& store = fresh.memoryKeychain();
        store.macosVersion = c.version ? core::parseMacosVersion(*c.version) : std::nullopt;
        if (c.version) {
            const platform::Path plist = fresh.systemRoot / core::kSystemVersionFile;
            std::filesystem::create_directories(plist.parent_path());
            testing::writeFile(plist, core::systemVersionPlist(*c.version));
        }
        const std::string received = testing::pkcs12(*alice, "right pass phrase", c.form);
        core::Json value = bundle();
        value["p12"] = core::encodeBase64(received);
        EXPECT_TRUE(importBundle(fresh.context(), value));
        ASSERT_EQ(store.importDigests.size(), 1u);
        EXPECT_EQ(store.importDigests[0] == testing::sha256Hex(received), c.asReceived);
        ASSERT_EQ(identities(fresh.context()).size(), 1u);
        EXPECT_EQ(identities(fresh.context())[0].fingerprint, alice->fingerprint);
    }
}

// The re-encoded file is the same identity under the same pass phrase, in the form that macOS
// 13 and 14 read; a pass phrase that does not open the file gives none, and the file goes to
// the keychain as it came, for the keychain to refuse.
TEST_F(ImportTest, TheReEncodedFileHoldsTheSameIdentityForTheSamePassPhrase) {
    const std::string modern = testing::pkcs12(*alice, "right pass phrase", testing::Pkcs12Form::openssl3);
    const std::optional<core::Secret> legacy = legacyPkcs12(modern, "right pass phrase");
    ASSERT_TRUE(legacy);
    const Pkcs12Survey survey = surveyPkcs12(legacy->view(), "right pass phrase");
    EXPECT_FALSE(survey.modern);
    EXPECT_EQ(survey.certificates, 1u);
    EXPECT_TRUE(surveyPkcs12(modern, "right pass phrase").modern);

    platform::fake::MemoryKeychain old;  // macOS 13.6
    platform::ImportedItems added;
    EXPECT_EQ(old.importPkcs12(modern, "right pass phrase", {}, added), platform::kStatusPkcs12VerifyFailure);
    ASSERT_EQ(old.importPkcs12(legacy->view(), "right pass phrase", {}, added), platform::kStatusSuccess);
    ASSERT_EQ(added.certificates.size(), 1u);
    EXPECT_EQ(old.certificateData(added.certificates[0]), alice->certificateDer);
    EXPECT_EQ(added.keys.size(), 1u);
    EXPECT_EQ(old.importPkcs12(legacy->view(), "wrong", {}, added), platform::kStatusPkcs12VerifyFailure);

    EXPECT_FALSE(legacyPkcs12(modern, "wrong"));
    EXPECT_FALSE(legacyPkcs12(modern, std::string("right pass phrase\0", 18)));
    EXPECT_FALSE(legacyPkcs12("not a PKCS#12 file", "right pass phrase"));
    EXPECT_EQ(failureCode([&] { importBundle(mac.context(), bundle("wrong")); }), "keychain_error");
    ASSERT_EQ(keychain.importDigests.size(), 1u);
    EXPECT_EQ(keychain.importDigests[0], testing::sha256Hex(*file)) << "a file it cannot open goes as received";
}

// Every certificate of a file stays in the keychain: a file bringing more than an identity and
// its chain is refused before the keychain sees it.
TEST_F(ImportTest, AFileBringingMoreCertificatesThanAChainIsRefused) {
    std::vector<std::string> others;
    while (others.size() + 1 < kMaxPkcs12Certificates)
        others.push_back(authority->issueClient("Extra " + std::to_string(others.size())).certificateDer);
    for (const auto& [count, accepted] : {std::pair{kMaxPkcs12Certificates, true}, std::pair{kMaxPkcs12Certificates + 1, false},
                                          std::pair{std::size_t{300}, false}}) {
        SCOPED_TRACE(count);
        while (others.size() + 1 < count) others.push_back(others[others.size() % 4]);
        testing::TestMac fresh;
        core::Json value = bundle();
        value["p12"] = core::encodeBase64(testing::pkcs12WithCertificates(*alice, "right pass phrase", others));
        if (accepted) {
            EXPECT_TRUE(importBundle(fresh.context(), value));
            EXPECT_EQ(fresh.memoryKeychain().itemNames().size(), count + 1) << "certificates and the key";
        } else {
            EXPECT_EQ(failureCode([&] { importBundle(fresh.context(), value); }), "certificate_error");
            EXPECT_TRUE(fresh.memoryKeychain().imports.empty());
        }
    }
}

TEST_F(ImportTest, AWrongPassPhraseIsAKeychainError) {
    EXPECT_EQ(failureCode([&] { importBundle(mac.context(), bundle("wrong")); }), "keychain_error");
    EXPECT_EQ(failureCode([&] { importBundle(mac.context(), bundle("")); }), "keychain_error");
    EXPECT_TRUE(fingerprints().empty());
}

TEST_F(ImportTest, AnIdentityAlreadyThereIsReportedBeforeChromeIsLookedAt) {
    ASSERT_TRUE(importBundle(mac.context(), bundle()));
    signing.checks.clear();
    signing.validityStatus = -67068;  // Chrome is not installed
    EXPECT_FALSE(importBundle(mac.context(), bundle("wrong")));
    EXPECT_TRUE(signing.checks.empty());
    EXPECT_EQ(keychain.imports.size(), 1u);
}

TEST_F(ImportTest, AMalformedBundleIsACertificateErrorBeforeTheKeychainIsListed) {
    keychain.listingStatus = -25295;  // any listing would be a keychain error
    const std::string p12 = core::encodeBase64(*file);
    const std::vector<std::pair<const char*, core::Json>> cases = {
        {"no fingerprint", {{"p12", p12}, {"password", "x"}}},
        {"no password", {{"p12", p12}, {"fingerprint", alice->fingerprint}}},
        {"no p12", {{"password", "x"}, {"fingerprint", alice->fingerprint}}},
        {"numeric password", {{"p12", p12}, {"password", 5}, {"fingerprint", alice->fingerprint}}},
        {"null fingerprint", {{"p12", p12}, {"password", "x"}, {"fingerprint", nullptr}}},
        {"p12 as a list", {{"p12", core::Json::array({p12})}, {"password", "x"}, {"fingerprint", alice->fingerprint}}},
        {"line break", {{"p12", p12.substr(0, 64) + "\n" + p12.substr(64)}, {"password", "x"}, {"fingerprint", "f"}}},
        {"trailing space", {{"p12", p12 + " "}, {"password", "x"}, {"fingerprint", "f"}}},
        {"url-safe alphabet", {{"p12", "ab-_"}, {"password", "x"}, {"fingerprint", "f"}}},
        {"padding inside", {{"p12", "QQ==QUFB"}, {"password", "x"}, {"fingerprint", "f"}}},
        {"three padding characters", {{"p12", "Q==="}, {"password", "x"}, {"fingerprint", "f"}}},
        {"incomplete group", {{"p12", "QUF"}, {"password", "x"}, {"fingerprint", "f"}}},
        {"not an object", core::Json::array({p12, "x", "f"})},
    };
    for (const auto& [name, value] : cases)
        EXPECT_EQ(failureCode([&] { importBundle(mac.context(), value); }), "certificate_error") << name;
    EXPECT_TRUE(keychain.imports.empty());
    EXPECT_TRUE(signing.checks.empty());
}

TEST_F(ImportTest, TheDecodedFileMayHoldAtMost262144Bytes) {
    const auto withFile = [&](const std::string& bytes) {
        return core::Json{{"p12", core::encodeBase64(bytes)}, {"password", "x"}, {"fingerprint", alice->fingerprint}};
    };
    // Accepted by the size check, refused by the keychain as no PKCS#12 file.
    EXPECT_EQ(failureCode([&] { importBundle(mac.context(), withFile(std::string(kMaxPkcs12Bytes, 'x'))); }),
              "keychain_error");
    EXPECT_EQ(keychain.imports, std::vector<std::size_t>{kMaxPkcs12Bytes});
    EXPECT_EQ(failureCode([&] { importBundle(mac.context(), withFile(std::string(kMaxPkcs12Bytes + 1, 'x'))); }),
              "certificate_error");
    EXPECT_EQ(keychain.imports.size(), 1u);
    // An empty file is no refusal of the agent's: the keychain judges it.
    EXPECT_EQ(failureCode([&] { importBundle(mac.context(), withFile("")); }), "keychain_error");
    EXPECT_EQ(keychain.imports.back(), 0u);
}

TEST_F(ImportTest, AnUpperCaseFingerprintNeverMatchesTheImportedCertificate) {
    core::Json value = bundle();
    std::string fingerprint = alice->fingerprint;
    for (char& c : fingerprint) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    value["fingerprint"] = fingerprint;
    EXPECT_EQ(failureCode([&] { importBundle(mac.context(), value); }), "keychain_error");
    // What the keychain took is taken out again: nobody would own it.
    EXPECT_EQ(fingerprints(), std::vector<std::string>{});
    EXPECT_EQ(failureCode([&] { importBundle(mac.context(), value); }), "keychain_error");
}

// A file that carries another certificate than the bundle names is taken out again, and only
// what its import created goes: what the keychain held before stays exactly as it was, also the
// user's certificate whose key the file brings, and no key of the file is left behind. That
// certificate stays the user's also when the bundle names it.
TEST_F(ImportTest, AFileWithAnotherCertificateTakesOutOnlyWhatItsImportAdded) {
    const testing::TestIdentity renewal = authority->issueClient("Alice Example", alice);  // Alice's key
    const testing::TestIdentity bob = authority->issueClient("Bob Example");
    const testing::TestIdentity carol = authority->issueClient("Carol Example");
    using SetUp = std::function<void(platform::fake::MemoryKeychain&)>;
    struct Case {
        const char* name;
        SetUp setUp;
        const testing::TestIdentity* named;  // the certificate the bundle names
    };
    const SetUp bareAlice = [&](platform::fake::MemoryKeychain& store) { store.addPlainCertificate(alice->certificateDer); };
    const std::vector<Case> cases = {
        {"an empty keychain", [](platform::fake::MemoryKeychain&) {}, &carol},
        {"the user's certificate without its key", bareAlice, &carol},
        {"the user's certificate without its key, named by the bundle", bareAlice, alice},
        {"the user's identity of that key and a certificate of another",
         [&](platform::fake::MemoryKeychain& store) {
             platform::ImportedItems added;
             ASSERT_EQ(store.importPkcs12(testing::pkcs12(*alice, "x", testing::Pkcs12Form::tripleDes), "x", {}, added),
                       platform::kStatusSuccess);
             store.addPlainCertificate(bob.certificateDer);
         },
         &carol},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TestMac fresh;
        platform::fake::MemoryKeychain& store = fresh.memoryKeychain();
        c.setUp(store);
        const std::vector<std::string> items = store.itemNames();
        const auto listedBefore = identities(fresh.context());
        const std::size_t imports = store.imports.size();
        core::Json value = bundle();
        value["fingerprint"] = c.named->fingerprint;
        value["p12"] = core::encodeBase64(testing::pkcs12(renewal, "right pass phrase"));

        EXPECT_EQ(failureCode([&] { importBundle(fresh.context(), value); }), "keychain_error");
        EXPECT_EQ(store.imports.size(), imports + 1);
        EXPECT_EQ(store.itemNames(), items);
        EXPECT_EQ(identities(fresh.context()).size(), listedBefore.size());
    }
}

TEST_F(ImportTest, NothingIsImportedWithoutGenuineChromeOrASignedAgent) {
    signing.validityStatus = -67050;
    EXPECT_EQ(failureCode([&] { importBundle(mac.context(), bundle()); }), "chrome_signature_error");
    signing.validityStatus = 0;
    signing.canMakeApplication = false;
    EXPECT_EQ(failureCode([&] { importBundle(mac.context(), bundle()); }), "chrome_signature_error");
    signing.canMakeApplication = true;
    signing.own = std::nullopt;
    EXPECT_EQ(failureCode([&] { importBundle(mac.context(), bundle()); }), "authorization_error");
    signing.own = platform::SigningInformation{std::nullopt, std::string("TEAM123456")};
    EXPECT_EQ(failureCode([&] { importBundle(mac.context(), bundle()); }), "authorization_error");
    EXPECT_TRUE(keychain.imports.empty());
    EXPECT_TRUE(fingerprints().empty());
}

}  // namespace
}  // namespace vorrel::keychain
