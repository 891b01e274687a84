#include "keychain/preauthorization.hpp"

#include <gtest/gtest.h>

#include "chrome/chrome_component.hpp"
#include "core/errors.hpp"
#include "core/messages.hpp"
#include "core/record.hpp"
#include "keychain/code_identity.hpp"
#include "keychain/key_access.hpp"
#include "keychain/partitions.hpp"
#include "platform/sim/keychain/sim_code_signing.hpp"
#include "testing/pki.hpp"
#include "testing/test_context.hpp"

namespace vorrel::keychain {
namespace {

using core::Json;
using platform::Access;
using platform::AclEntry;

const std::string kExplanation(core::messages::kAskPasswordLine);
const std::string kRefused(core::messages::kRefusedReason);
const std::string kHowTo(core::messages::kPendingKeysLine);

std::string summary(int authorized, int pending) {
    return core::messages::authorizedLine(static_cast<std::size_t>(authorized), static_cast<std::size_t>(pending));
}

// Plan assignments, read as the plan reads them.
std::vector<panel::Assignment> read(const Json& list) { return panel::Plan::read({{"assignments", list}}).assignments; }

std::vector<panel::Assignment> assignments(const std::vector<std::string>& fingerprints) {
    Json list = Json::array();
    for (const auto& fingerprint : fingerprints) list.push_back({{"fingerprint", fingerprint}, {"profile_id", "p"}});
    return read(list);
}

std::vector<std::string> sorted(std::vector<std::string> list) {
    std::sort(list.begin(), list.end());
    return list;
}

TEST(AuthorizationTargets, KeepOwnedKeysNotDoneAndLeaveAttentionToInteractiveRuns) {
    const std::vector<panel::Assignment> certificates = assignments({"owned", "foreign", "done", "blocked", "owned"});
    const core::Record config(Json{{"ownedCertificates", {"owned", "done", "blocked"}},
                                   {"chromeAuthorizations", {{"done", 1}}},
                                   {"authorizationNeedsAttention", {"blocked"}}});
    EXPECT_EQ(authorizationTargets(certificates, config, false), std::vector<std::string>{"owned"});
    EXPECT_EQ(authorizationTargets(certificates, config, true), (std::vector<std::string>{"blocked", "owned"}));

    struct Case {
        const char* name;
        std::vector<panel::Assignment> certificates;
        Json config;
        std::vector<std::string> background;
        std::vector<std::string> interactive;
    };
    const std::vector<Case> cases = {
        {"done only as the integer 1",
         assignments({"a", "b", "c", "d"}),
         {{"ownedCertificates", {"a", "b", "c", "d"}}, {"chromeAuthorizations", {{"a", "1"}, {"b", 1.0}, {"c", 2}, {"d", true}}}},
         {"a", "b", "c", "d"},
         {"a", "b", "c", "d"}},
        {"sorted, whatever the plan's order", assignments({"z", "m", "a"}), {{"ownedCertificates", {"a", "m", "z"}}},
         {"a", "m", "z"}, {"a", "m", "z"}},
        {"owned list holding a number counts as empty", assignments({"a"}), {{"ownedCertificates", {"a", 1}}}, {}, {}},
        {"attention list holding a number counts as empty", assignments({"a"}),
         {{"ownedCertificates", {"a"}}, {"authorizationNeedsAttention", {"a", 1}}}, {"a"}, {"a"}},
        {"authorizations not an object", assignments({"a"}), {{"ownedCertificates", {"a"}}, {"chromeAuthorizations", {1}}},
         {"a"}, {"a"}},
        {"assignments without a fingerprint", read(Json::array({Json::object(), {{"fingerprint", 5}}, {{"fingerprint", "a"}}})),
         {{"ownedCertificates", {"a"}}}, {"a"}, {"a"}},
        {"no assignment list", read(Json::object()), {{"ownedCertificates", {"a"}}}, {}, {}},
    };
    for (const Case& testCase : cases) {
        const core::Record record(testCase.config);
        EXPECT_EQ(authorizationTargets(testCase.certificates, record, false), testCase.background) << testCase.name;
        EXPECT_EQ(authorizationTargets(testCase.certificates, record, true), testCase.interactive) << testCase.name;
    }
}

class PreauthorizeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        authority = new testing::TestAuthority("Preauthorization CA");
        for (const char* name : {"First", "Second", "Third", "Fourth"})
            identities->push_back(authority->issueClient(name));
        sharer = new testing::TestIdentity(authority->issueClient("User's own", &(*identities)[1]));
    }
    static void TearDownTestSuite() {
        delete sharer;
        identities->clear();
        delete authority;
    }

    PreauthorizeTest() {
        chrome = chromeAuthorization(mac.context());
        chromeData = chrome.application.identity;
    }

    const std::string& fingerprint(int index) const { return (*identities)[index].fingerprint; }
    // An owned identity whose key lets Chrome sign but lacks Chrome's partition.
    void addPending(int index) {
        keychain.addIdentity((*identities)[index].certificateDer, "key" + std::to_string(index),
                             Access{"key", {AclEntry{{platform::kAuthorizationPartitionID}, std::nullopt,
                                                     partitionDescription({"cdhash:00ff"}), 0},
                                            AclEntry{{platform::kAuthorizationSign}, std::vector{chromeData}, "key", 0}}});
    }
    void addGranted(int index) {
        keychain.addIdentity((*identities)[index].certificateDer, "key" + std::to_string(index),
                             initialChromeAccess(mac.context(), chrome));
    }
    bool grants(int index) {
        Access access = *keychain.accessOf("key" + std::to_string(index));
        return !grantChrome(mac.context(), access, chrome);
    }
    void saveConfig(const Json& config) { core::writeObject(mac.files, config, mac.context().configURL); }
    Json config() { return core::readObject(mac.files, mac.context().configURL); }
    std::vector<std::string> attention() {
        return sorted(core::listMember(config(), "authorizationNeedsAttention").get<std::vector<std::string>>());
    }
    Json ownedConfig(int count) {
        std::vector<std::string> owned;
        for (int i = 0; i < count; ++i) owned.push_back(fingerprint(i));
        return {{"token", "t"}, {"ownedCertificates", owned}};
    }
    std::vector<panel::Assignment> plan(int count) {
        std::vector<std::string> fingerprints;
        for (int i = 0; i < count; ++i) fingerprints.push_back(fingerprint(i));
        return assignments(fingerprints);
    }
    std::vector<std::string> output() const { return mac.terminal.output; }

    testing::TestMac mac;
    core::PassReads reads;  // one pass's
    platform::fake::MemoryKeychain& keychain = mac.memoryKeychain();
    ChromeAuthorization chrome;
    std::string chromeData;
    static inline testing::TestAuthority* authority = nullptr;
    static inline std::vector<testing::TestIdentity>* identities = new std::vector<testing::TestIdentity>();
    static inline testing::TestIdentity* sharer = nullptr;
};

TEST_F(PreauthorizeTest, WithoutTargetsNothingIsReadOrWritten) {
    addPending(0);
    saveConfig({{"ownedCertificates", {fingerprint(0)}}, {"chromeAuthorizations", {{fingerprint(0), 1}}}});
    mac.files.reset();
    preauthorize(mac.context(), reads, plan(1), true);
    EXPECT_EQ(output(), std::vector<std::string>{std::string(core::messages::kNothingToAuthorizeLine)});
    preauthorize(mac.context(), reads, plan(1), false);
    EXPECT_EQ(output().size(), 1u);
    EXPECT_EQ(mac.files.mutations(), 0);
    EXPECT_TRUE(keychain.interactionChanges.empty());
    EXPECT_TRUE(keychain.accessWrites.empty());
}

TEST_F(PreauthorizeTest, WhileChromeRunsNothingChanges) {
    addPending(0);
    saveConfig(ownedConfig(1));
    mac.fakeApplications().running.push_back({4242, chrome::kChromeBundleIdentifier});
    mac.files.reset();
    preauthorize(mac.context(), reads, plan(1), false);
    EXPECT_TRUE(output().empty());
    preauthorize(mac.context(), reads, plan(1), true);
    EXPECT_EQ(output(), std::vector<std::string>{std::string(core::messages::kAuthorizationWaitsForChromeLine)});
    EXPECT_EQ(mac.files.mutations(), 0);
    EXPECT_TRUE(keychain.interactionChanges.empty());
    EXPECT_FALSE(grants(0));
}

TEST_F(PreauthorizeTest, AKeyThatAlreadyGrantsChromeIsVerifiedWithoutAnyWrite) {
    addGranted(0);
    Json record = ownedConfig(1);
    record["authorizationNeedsAttention"] = {fingerprint(0)};
    record["chromeAuthorizations"] = {{"earlier", 1}};
    saveConfig(record);
    keychain.accessPassword = "never used";
    preauthorize(mac.context(), reads, plan(1), true);
    EXPECT_TRUE(keychain.accessWrites.empty());
    EXPECT_TRUE(mac.terminal.prompts.empty());
    EXPECT_EQ(config()["chromeAuthorizations"], (Json{{"earlier", 1}, {fingerprint(0), 1}}));
    EXPECT_TRUE(attention().empty());
    EXPECT_EQ(config()["token"], "t");
    EXPECT_EQ(output(), std::vector<std::string>{summary(1, 0)});
    EXPECT_EQ(keychain.interactionChanges, (std::vector<bool>{false, true}));
}

// A locked keychain refuses the change while user interaction is off. Nothing was refused: the
// keys stay pending (the next background pass tries again, it does not set them aside), no
// password is asked, and an interactive run says how to unlock the keychain.
TEST_F(PreauthorizeTest, ALockedKeychainLeavesTheKeysPendingAndSaysHowToUnlockIt) {
    for (int i = 0; i < 2; ++i) addPending(i);
    saveConfig(ownedConfig(2));
    keychain.locked = true;
    preauthorize(mac.context(), reads, plan(2), false);
    EXPECT_TRUE(attention().empty());
    EXPECT_TRUE(output().empty());
    preauthorize(mac.context(), reads, plan(2), true);
    EXPECT_TRUE(mac.terminal.prompts.empty());
    EXPECT_EQ(output(), (std::vector<std::string>{summary(0, 2), core::messages::pendingReasonsLine(std::string(core::messages::kLockedReason)),
                                                  std::string(core::messages::kKeychainLockedLine)}));
    EXPECT_TRUE(attention().empty());
    EXPECT_FALSE(grants(0) || grants(1));

    keychain.locked = false;
    preauthorize(mac.context(), reads, plan(2), false);
    EXPECT_TRUE(grants(0) && grants(1));
    EXPECT_EQ(config()["chromeAuthorizations"], (Json{{fingerprint(0), 1}, {fingerprint(1), 1}}));
}

TEST_F(PreauthorizeTest, AnAcceptedEmptyPasswordGrantsEveryPendingKey) {
    for (int i = 0; i < 2; ++i) addPending(i);
    saveConfig(ownedConfig(2));
    preauthorize(mac.context(), reads, plan(2), false);
    EXPECT_TRUE(grants(0) && grants(1));
    EXPECT_EQ(config()["chromeAuthorizations"], (Json{{fingerprint(0), 1}, {fingerprint(1), 1}}));
    EXPECT_TRUE(output().empty());
    EXPECT_EQ(keychain.interactionChanges, std::vector<bool>{false});
    for (const auto& write : keychain.accessWrites) EXPECT_EQ(write.length, 0u);
}

TEST_F(PreauthorizeTest, ABackgroundRunRefusedTheEmptyPasswordMarksAllAndAsksNothing) {
    for (int i = 0; i < 3; ++i) addPending(i);
    Json record = ownedConfig(3);
    record["authorizationNeedsAttention"] = {fingerprint(2)};
    saveConfig(record);
    keychain.accessPassword = "s3cret";
    preauthorize(mac.context(), reads, plan(3), false);

    EXPECT_TRUE(mac.terminal.prompts.empty());
    EXPECT_TRUE(output().empty());
    EXPECT_EQ(attention(), sorted({fingerprint(0), fingerprint(1), fingerprint(2)}));
    EXPECT_EQ(config()["chromeAuthorizations"], Json::object());
    // The first refusal ends the loop; the key needing attention is never touched.
    ASSERT_EQ(keychain.accessWrites.size(), 1u);
    EXPECT_NE(keychain.accessWrites[0].key, "key2");
    EXPECT_FALSE(grants(0) || grants(1) || grants(2));
    EXPECT_EQ(keychain.interactionChanges, std::vector<bool>{false});
    EXPECT_FALSE(keychain.userInteractionAllowed());
}

TEST_F(PreauthorizeTest, APasswordTypedForTheFirstKeyServesTheNextKeys) {
    for (int i = 0; i < 3; ++i) addPending(i);
    saveConfig(ownedConfig(3));
    keychain.accessPassword = "s3cret pw";
    mac.terminal.addSecret("s3cret pw");
    preauthorize(mac.context(), reads, plan(3), true);

    EXPECT_EQ(mac.terminal.prompts, std::vector<std::string>{std::string(core::messages::kPasswordPrompt)});
    EXPECT_EQ(output(), (std::vector<std::string>{kExplanation, summary(3, 0)}));
    EXPECT_TRUE(grants(0) && grants(1) && grants(2));
    ASSERT_EQ(keychain.accessWrites.size(), 4u);
    EXPECT_EQ(keychain.accessWrites[0].status, platform::kStatusAuthFailed);
    for (int i = 1; i < 4; ++i) EXPECT_EQ(keychain.accessWrites[i].length, 9u);
    EXPECT_EQ(mac.terminal.readLine(), std::nullopt);
    // The password is used, never kept.
    EXPECT_EQ(testing::readFile(mac.context().configURL).find("s3cret"), std::string::npos);
    EXPECT_EQ(keychain.interactionChanges, (std::vector<bool>{false, true}));
}

TEST_F(PreauthorizeTest, EnterAtThePromptLeavesTheKeysPending) {
    for (int i = 0; i < 2; ++i) addPending(i);
    saveConfig(ownedConfig(2));
    keychain.accessPassword = "s3cret";
    for (const std::optional<std::string>& typed : {std::optional<std::string>(""), std::optional<std::string>()}) {
        mac.terminal.output.clear();
        if (typed) mac.terminal.addSecret(*typed);
        preauthorize(mac.context(), reads, plan(2), true);
        EXPECT_EQ(output(), (std::vector<std::string>{kExplanation, summary(0, 2), std::string("Pendiente: ") + kRefused, kHowTo}));
        EXPECT_EQ(attention(), sorted({fingerprint(0), fingerprint(1)}));
        EXPECT_FALSE(grants(0) || grants(1));
    }
    EXPECT_EQ(mac.terminal.prompts.size(), 2u);
}

TEST_F(PreauthorizeTest, AWrongTypedPasswordStopsTheRun) {
    for (int i = 0; i < 2; ++i) addPending(i);
    saveConfig(ownedConfig(2));
    keychain.accessPassword = "s3cret";
    mac.terminal.addSecret("guess");
    preauthorize(mac.context(), reads, plan(2), true);
    EXPECT_EQ(output(), (std::vector<std::string>{kExplanation, summary(0, 2), std::string("Pendiente: ") + kRefused, kHowTo}));
    EXPECT_EQ(keychain.accessWrites.size(), 2u);
    EXPECT_EQ(attention(), sorted({fingerprint(0), fingerprint(1)}));
}

TEST_F(PreauthorizeTest, AKeyRefusingTheTypedPasswordEndsTheRunWithoutAskingAgain) {
    for (int i = 0; i < 3; ++i) addPending(i);
    saveConfig(ownedConfig(3));
    // Targets are worked in fingerprint order; the second one lies in another keychain.
    std::vector<int> order = {0, 1, 2};
    std::sort(order.begin(), order.end(), [&](int a, int b) { return fingerprint(a) < fingerprint(b); });
    keychain.accessPassword = "s3cret";
    keychain.keyPasswords["key" + std::to_string(order[1])] = "another keychain's";
    mac.terminal.addSecret("s3cret");
    mac.terminal.addSecret("another keychain's");
    preauthorize(mac.context(), reads, plan(3), true);

    EXPECT_EQ(mac.terminal.prompts.size(), 1u);
    EXPECT_EQ(output(), (std::vector<std::string>{kExplanation, summary(1, 2), std::string("Pendiente: ") + kRefused, kHowTo}));
    EXPECT_EQ(config()["chromeAuthorizations"], (Json{{fingerprint(order[0]), 1}}));
    EXPECT_EQ(attention(), sorted({fingerprint(order[1]), fingerprint(order[2])}));
    EXPECT_EQ(keychain.accessWrites.size(), 3u);  // the third key is not tried
    EXPECT_FALSE(grants(order[2]));
}

TEST_F(PreauthorizeTest, AFailingKeyIsMarkedWithItsReasonAndTheOthersGoOn) {
    addGranted(0);                                                       // verified
    addPending(1);                                                       // shares its key with...
    keychain.addIdentity(sharer->certificateDer, "key1");                // ...a certificate of the user
    keychain.addIdentity((*identities)[2].certificateDer, "key2",       // Chrome may not sign
                         Access{"key", {AclEntry{{platform::kAuthorizationSign}, std::vector<std::string>{"other"}, "", 0}}});
    addPending(3);                                                       // refused with another status
    saveConfig(ownedConfig(4));
    keychain.refuseAccessWrites = platform::kStatusDuplicateItem;
    preauthorize(mac.context(), reads, plan(4), true);

    EXPECT_EQ(config()["chromeAuthorizations"], (Json{{fingerprint(0), 1}}));
    EXPECT_EQ(attention(), sorted({fingerprint(1), fingerprint(2), fingerprint(3)}));
    EXPECT_EQ(output(), (std::vector<std::string>{
                            summary(1, 3),
                            core::messages::pendingReasonsLine("chrome_not_in_key_acl; " +
                                                               std::string(core::messages::kSharedKeyReason) +
                                                               "; macOS -25299")}));
    EXPECT_TRUE(mac.terminal.prompts.empty());
}

TEST_F(PreauthorizeTest, AWriteThatDidNotTakeIsNotCountedAsDone) {
    addPending(0);
    saveConfig(ownedConfig(1));
    keychain.storeAccessWrites = false;
    preauthorize(mac.context(), reads, plan(1), true);
    EXPECT_EQ(keychain.accessWrites.size(), 1u);
    EXPECT_EQ(config()["chromeAuthorizations"], Json::object());
    EXPECT_EQ(attention(), std::vector<std::string>{fingerprint(0)});
    EXPECT_EQ(output(), (std::vector<std::string>{summary(0, 1), "Pendiente: authorization_error"}));
}

TEST_F(PreauthorizeTest, WithoutGenuineChromeNothingIsRecorded) {
    addPending(0);
    saveConfig(ownedConfig(1));
    const std::string before = testing::readFile(mac.context().configURL);
    mac.fakeCodeSigning().validityStatus = -67061;
    try {
        preauthorize(mac.context(), reads, plan(1), true);
        ADD_FAILURE() << "preauthorized without Chrome";
    } catch (const core::AgentError& error) {
        EXPECT_EQ(error.wireCode(), "chrome_signature_error");
    }
    EXPECT_EQ(testing::readFile(mac.context().configURL), before);
    EXPECT_EQ(keychain.interactionChanges, (std::vector<bool>{false, true}));

    attemptPreauthorization(mac.context(), reads, plan(1), false);
    EXPECT_TRUE(output().empty());
    attemptPreauthorization(mac.context(), reads, plan(1), true);
    EXPECT_EQ(output(), std::vector<std::string>{
                            std::string(core::messages::kAuthorizationFailedLine)});
}

TEST_F(PreauthorizeTest, AChromeBundleAlteredAfterSigningIsRefused) {
    namespace fs = std::filesystem;
    testing::TestMac simulated;
    simulated.codeSigning = std::make_unique<platform::sim::SimCodeSigning>(simulated.files, simulated.executable);
    const fs::path bundle = simulated.systemRoot / "Applications/Google Chrome.app";
    fs::create_directories(bundle / "Contents/MacOS");
    testing::writeFile(bundle / "Contents/MacOS/Google Chrome", "chrome");
    platform::sim::SimCodeSigning::sign(simulated.files, bundle, "com.google.Chrome", "EQHXZ8M8AV",
                                        "Contents/MacOS/Google Chrome");
    testing::writeFile(bundle / "Contents/MacOS/Google Chrome", "chrome, patched");
    core::writeObject(simulated.files, ownedConfig(1), simulated.context().configURL);
    try {
        preauthorize(simulated.context(), reads, plan(1), false);
        ADD_FAILURE() << "preauthorized with an altered Chrome";
    } catch (const core::AgentError& error) {
        EXPECT_EQ(error.wireCode(), "chrome_signature_error");
    }
    EXPECT_FALSE(core::readObject(simulated.files, simulated.context().configURL).contains("chromeAuthorizations"));
}

TEST_F(PreauthorizeTest, RecordFailuresReachTheCaller) {
    addPending(0);
    saveConfig(ownedConfig(1));
    mac.files.reset();
    mac.files.failAt(1, platform::fake::FaultyFiles::Mode::once);
    EXPECT_THROW(preauthorize(mac.context(), reads, plan(1), true), platform::FileError);
    EXPECT_EQ(keychain.interactionChanges, (std::vector<bool>{false, true}));

    testing::writeFile(mac.context().configURL, "not json");
    EXPECT_ANY_THROW(preauthorize(mac.context(), reads, plan(1), true));
    mac.terminal.output.clear();
    attemptPreauthorization(mac.context(), reads, plan(1), true);
    ASSERT_EQ(output().size(), 1u);
    EXPECT_EQ(output()[0], core::messages::kAuthorizationFailedLine);
}

}  // namespace
}  // namespace vorrel::keychain
