#include "keychain/key_access.hpp"

#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "core/plist.hpp"
#include "keychain/partitions.hpp"
#include "testing/failures.hpp"
#include "testing/pki.hpp"
#include "testing/test_context.hpp"

namespace vorrel::keychain {
namespace {

using platform::Access;
using platform::AclEntry;
using platform::kAuthorizationPartitionID;
using platform::kAuthorizationSign;

// The failure's code, or "property-list error" for a description that is no property list.
std::optional<std::string> codeOf(const std::function<void()>& call) {
    try {
        return testing::failureCode(call);
    } catch (const core::PlistError&) {
        return "property-list error";
    }
}

std::vector<std::string> partitionsIn(const AclEntry& entry) {
    return core::parsePlist(decodeHex(entry.description)).at("Partitions").get<std::vector<std::string>>();
}

class KeyAccessTest : public ::testing::Test {
protected:
    KeyAccessTest() : chrome(chromeAuthorization(mac.context())), chromeData(chrome.application.identity) {}

    AclEntry partitionEntry(const std::vector<std::string>& partitions, std::uint32_t prompt = 0) const {
        return AclEntry{{kAuthorizationPartitionID}, std::nullopt, partitionDescription(partitions), prompt};
    }
    AclEntry signingEntry(const std::vector<std::string>& applications) const {
        return AclEntry{{"ACLAuthorizationDecrypt", kAuthorizationSign}, applications, "key", 0};
    }

    testing::TestMac mac;
    platform::fake::MemoryKeychain& keychain = mac.memoryKeychain();
    ChromeAuthorization chrome;
    std::string chromeData;
};

TEST_F(KeyAccessTest, GrantingAppendsChromesPartitionOnceAndKeepsTheOthersInFront) {
    Access access{"key", {partitionEntry({"cdhash:existing", "apple-tool:"}, 5), signingEntry({"other", chromeData})}};
    EXPECT_TRUE(grantChrome(mac.context(), access, chrome));
    EXPECT_EQ(partitionsIn(access.entries[0]),
              (std::vector<std::string>{"cdhash:existing", "apple-tool:", "teamid:EQHXZ8M8AV"}));
    EXPECT_EQ(access.entries[0].promptSelector, 5u);
    EXPECT_EQ(access.entries[0].applications, std::nullopt);
    EXPECT_EQ(access.entries[1], signingEntry({"other", chromeData}));

    const Access granted = access;
    EXPECT_FALSE(grantChrome(mac.context(), access, chrome));
    EXPECT_EQ(access, granted);
}

TEST_F(KeyAccessTest, OnlyPartitionEntriesWithoutChromeAreRewritten) {
    const AclEntry listing = partitionEntry({"teamid:EQHXZ8M8AV", "apple:"});
    Access access{"key", {listing, signingEntry({chromeData}), partitionEntry({"apple-tool:"})}};
    EXPECT_TRUE(grantChrome(mac.context(), access, chrome));
    EXPECT_EQ(access.entries[0], listing);
    EXPECT_EQ(partitionsIn(access.entries[2]), (std::vector<std::string>{"apple-tool:", "teamid:EQHXZ8M8AV"}));
}

TEST_F(KeyAccessTest, WithoutAPartitionEntryNothingChanges) {
    Access access{"key", {signingEntry({chromeData})}};
    const Access before = access;
    EXPECT_FALSE(grantChrome(mac.context(), access, chrome));
    EXPECT_EQ(access, before);
}

TEST_F(KeyAccessTest, ChromeMustAlreadySignWithTheKey) {
    Access others{"key", {partitionEntry({"apple-tool:"}), signingEntry({"other application"})}};
    EXPECT_EQ(codeOf([&] { grantChrome(mac.context(), others, chrome); }), "chrome_not_in_key_acl");
    // The partition list was extended in memory all the same; nothing was written.
    EXPECT_EQ(partitionsIn(others.entries[0]), (std::vector<std::string>{"apple-tool:", "teamid:EQHXZ8M8AV"}));

    const std::vector<std::pair<const char*, Access>> cases = {
        {"no entries", Access{"key", {}}},
        {"any application", Access{"key", {AclEntry{{kAuthorizationSign}, std::nullopt, "key", 0}}}},
        {"Chrome may only decrypt", Access{"key", {AclEntry{{"ACLAuthorizationDecrypt"}, std::vector{chromeData}, "", 0}}}},
        {"Chrome in the partition entry's list", Access{"key", {AclEntry{{kAuthorizationPartitionID},
                                                                         std::vector{chromeData},
                                                                         partitionDescription({"teamid:EQHXZ8M8AV"}), 0}}}},
    };
    for (auto [name, access] : cases)
        EXPECT_EQ(codeOf([&] { grantChrome(mac.context(), access, chrome); }), "chrome_not_in_key_acl") << name;
}

TEST_F(KeyAccessTest, AnUnusablePartitionEntryIsRefused) {
    const auto withDescription = [&](const std::string& description) {
        return Access{"key", {AclEntry{{kAuthorizationPartitionID}, std::nullopt, description, 0}, signingEntry({chromeData})}};
    };
    const std::vector<std::tuple<const char*, std::string, const char*>> cases = {
        {"no description", "", "authorization_error"},
        {"not hex", "zz", "authorization_error"},
        {"no property list", "00", "property-list error"},
        {"empty list", encodeHex(core::plistXml({{"Partitions", core::Json::array()}})), "authorization_error"},
        {"no list", encodeHex(core::plistXml({{"Other", "x"}})), "authorization_error"},
        {"list of numbers", encodeHex(core::plistXml({{"Partitions", {1, 2}}})), "authorization_error"},
    };
    for (const auto& [name, description, expected] : cases) {
        Access access = withDescription(description);
        EXPECT_EQ(codeOf([&] { grantChrome(mac.context(), access, chrome); }), expected) << name;
    }
}

// The initial access holds Chrome's entry only, granting what the key is for and not export:
// securityd makes the key's partition entry itself.
TEST_F(KeyAccessTest, TheInitialAccessLetsChromeUseTheKeyAndNeedsASignedAgent) {
    for (const auto& own : {platform::SigningInformation{std::string("\x01\xab\xff", 3), std::nullopt},
                            platform::SigningInformation{std::string("\x01", 1), std::string("T3AM")}}) {
        mac.fakeCodeSigning().own = own;
        const Access access = initialChromeAccess(mac.context(), chrome);
        EXPECT_EQ(access.descriptor, "Vorrel Certificate Assistant");
        ASSERT_EQ(access.entries.size(), 1u);
        EXPECT_EQ(access.entries[0].applications, std::vector<std::string>{chromeData});
        EXPECT_EQ(access.entries[0].authorizations,
                  (std::vector<std::string>{"ACLAuthorizationDecrypt", "ACLAuthorizationDerive", kAuthorizationSign}));
        Access copy = access;
        EXPECT_FALSE(grantChrome(mac.context(), copy, chrome));
    }

    for (const auto& own : {std::optional<platform::SigningInformation>(),
                            std::optional<platform::SigningInformation>(platform::SigningInformation{std::nullopt, "T3AM"})}) {
        mac.fakeCodeSigning().own = own;
        EXPECT_EQ(codeOf([&] { initialChromeAccess(mac.context(), chrome); }), "authorization_error");
    }
}

class PrivateKeyTest : public KeyAccessTest {
protected:
    static void SetUpTestSuite() {
        authority = new testing::TestAuthority("Key CA");
        owned = new testing::TestIdentity(authority->issueClient("Owned"));
        sibling = new testing::TestIdentity(authority->issueClient("Owned Sibling", owned));
        foreign = new testing::TestIdentity(authority->issueClient("Foreign"));
    }
    static void TearDownTestSuite() {
        delete foreign;
        delete sibling;
        delete owned;
        delete authority;
    }
    platform::KeyRef keyOf(const std::set<std::string>& ownedSet) {
        return privateKeyForCertificate(mac.context(), owned->fingerprint, ownedSet);
    }
    static inline testing::TestAuthority* authority = nullptr;
    static inline testing::TestIdentity* owned = nullptr;
    static inline testing::TestIdentity* sibling = nullptr;
    static inline testing::TestIdentity* foreign = nullptr;
};

TEST_F(PrivateKeyTest, FindsTheOneKeyOfTheCertificate) {
    keychain.addIdentity(foreign->certificateDer, "foreign key");
    keychain.addIdentity(owned->certificateDer, "owned key");
    EXPECT_EQ(keyOf({owned->fingerprint}).id, "owned key");
    // The same certificate in two keychains with one key is still one key.
    keychain.addIdentity(owned->certificateDer, "owned key");
    EXPECT_EQ(keyOf({owned->fingerprint}).id, "owned key");
}

TEST_F(PrivateKeyTest, AKeySharedWithAForeignCertificateIsRefused) {
    keychain.addIdentity(owned->certificateDer, "shared key");
    keychain.addIdentity(sibling->certificateDer, "shared key");
    EXPECT_EQ(codeOf([&] { keyOf({owned->fingerprint}); }), "shared_key");
    EXPECT_EQ(keyOf({owned->fingerprint, sibling->fingerprint}).id, "shared key");
}

TEST_F(PrivateKeyTest, NoKeyOrSeveralKeysAreRefused) {
    EXPECT_EQ(codeOf([&] { keyOf({owned->fingerprint}); }), "authorization_error");  // empty keychain
    keychain.addIdentity(foreign->certificateDer, "foreign key");
    EXPECT_EQ(codeOf([&] { keyOf({owned->fingerprint}); }), "authorization_error");  // not there
    const std::string identity = keychain.addIdentity(owned->certificateDer, "first key");
    keychain.breakPrivateKey(identity);
    EXPECT_EQ(codeOf([&] { keyOf({owned->fingerprint}); }), "authorization_error");  // key unreadable
    keychain.addIdentity(owned->certificateDer, "second key");
    EXPECT_EQ(keyOf({owned->fingerprint}).id, "second key");
    keychain.addIdentity(owned->certificateDer, "third key");
    EXPECT_EQ(codeOf([&] { keyOf({owned->fingerprint}); }), "authorization_error");  // two keys
    keychain.listingStatus = -25295;
    EXPECT_EQ(codeOf([&] { keyOf({owned->fingerprint}); }), "authorization_error");
}

TEST_F(KeyAccessTest, WriteAccessPassesAZeroTerminatedCopyAndReturnsTheStatus) {
    keychain.addIdentity("certificate", "key");
    const Access access{"new", {}};
    EXPECT_EQ(writeAccess(mac.context(), {"key"}, access, core::Secret()), 0);
    keychain.accessPassword = "s3cret";
    EXPECT_EQ(writeAccess(mac.context(), {"key"}, access, core::Secret()), platform::kStatusAuthFailed);
    EXPECT_EQ(writeAccess(mac.context(), {"key"}, access, core::Secret("s3cret")), 0);
    keychain.refuseAccessWrites = platform::kStatusDuplicateItem;
    EXPECT_EQ(writeAccess(mac.context(), {"key"}, access, core::Secret("s3cret")), platform::kStatusDuplicateItem);
    ASSERT_EQ(keychain.accessWrites.size(), 4u);
    EXPECT_EQ(keychain.accessWrites[0].length, 0u);
    EXPECT_TRUE(keychain.accessWrites[0].zeroTerminated);
    EXPECT_EQ(keychain.accessWrites[2].length, 6u);
    EXPECT_TRUE(keychain.accessWrites[2].zeroTerminated);

    keychain.accessWritesAvailable = false;
    EXPECT_EQ(codeOf([&] { (void)writeAccess(mac.context(), {"key"}, access, core::Secret("s3cret")); }), "authorization_error");
}

}  // namespace
}  // namespace vorrel::keychain
