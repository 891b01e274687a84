/*
 * Tests that chromeAuthorization accepts only a Chrome that meets the signature requirement, and
 * that an import depends on it. The first test uses the test Mac's own signing double and looks at
 * the checks it recorded. The others install SimCodeSigning and a signed bundle on disk, then
 * alter, replace or move that bundle and expect "chrome_signature_error". The last one adds a
 * simulated keychain to show which imports still work once Chrome no longer passes.
 */
#include "keychain/code_identity.hpp"

#include <gtest/gtest.h>

#include "chrome/chrome_component.hpp"
#include "core/base64.hpp"
#include "core/errors.hpp"
#include "keychain/identities.hpp"
#include "keychain/import.hpp"
#include "platform/sim/keychain/sim_code_signing.hpp"
#include "platform/sim/keychain/sim_keychain.hpp"
#include "testing/failures.hpp"
#include "testing/pki.hpp"
#include "testing/test_context.hpp"

namespace vorrel::keychain {
namespace {

// The bundle as the panel would send it, read as the transaction reads it.
bool importBundle(core::Context& context, const core::Json& bundle) {
    // Serialises and parses the JSON again, so that the import gets a parsed panel::Bundle and not
    // an object put together by the test.
    return importIdentity(context, panel::Bundle::parse(core::serialize(bundle)));
}

namespace fs = std::filesystem;
using platform::sim::SimCodeSigning;

// Relative to the bundle: joined to its path when the program is written, and passed as it is when
// the bundle is signed.
constexpr const char* kExecutable = "Contents/MacOS/Google Chrome";

using testing::failureCode;

TEST(ChromeAuthorization, NamesChromeAtItsSystemPathWithItsPartition) {
    testing::TestMac mac;
    const ChromeAuthorization first = chromeAuthorization(mac.context());
    const ChromeAuthorization second = chromeAuthorization(mac.context());
    EXPECT_EQ(first.partition, "teamid:EQHXZ8M8AV");
    EXPECT_EQ(first.application.path, mac.systemRoot / "Applications/Google Chrome.app");
    EXPECT_EQ(second.partition, first.partition);
    EXPECT_EQ(second.application.identity, first.application.identity);
    // Two calls give two recorded checks, so the first result was not kept for the second caller.
    ASSERT_EQ(mac.fakeCodeSigning().checks.size(), 2u);
    // The requirement is spelled out here and not taken from kChromeRequirement, so that a change
    // to the constant makes this test fail.
    EXPECT_EQ(mac.fakeCodeSigning().checks[1].second,
              "anchor apple generic and identifier \"com.google.Chrome\" and certificate leaf[subject.OU] = \"EQHXZ8M8AV\"");
}

// Chrome on the simulated Mac: a bundle under the system root with a signature manifest.
class SignedChromeTest : public ::testing::Test {
protected:
    SignedChromeTest() {
        // Takes the place of the test Mac's default signing double, so the verdict now depends on
        // the files below.
        mac.codeSigning = std::make_unique<SimCodeSigning>(mac.files, mac.executable);
        fs::create_directories(bundle / "Contents/MacOS");
        testing::writeFile(bundle / kExecutable, "chrome program");
        // Signed after the program is written, because a program that changes after signing no
        // longer passes.
        SimCodeSigning::sign(mac.files, bundle, chrome::kChromeBundleIdentifier, chrome::kChromeTeam, kExecutable);
        fs::create_directories(mac.executable.parent_path());
        testing::writeFile(mac.executable, "agent program");
    }

    testing::TestMac mac;
    fs::path bundle = mac.systemRoot / "Applications/Google Chrome.app";
};

TEST_F(SignedChromeTest, OnlyAnIntactGenuineChromePasses) {
    EXPECT_EQ(chromeAuthorization(mac.context()).partition, chrome::kChromePartition);

    const std::vector<std::pair<const char*, std::function<void()>>> cases = {
        {"executable changed after signing", [&] { testing::writeFile(bundle / kExecutable, "patched chrome"); }},
        {"another Chromium browser at the path",
         [&] { SimCodeSigning::sign(mac.files, bundle, "org.chromium.Chromium", "", kExecutable); }},
        {"unsigned", [&] { fs::remove(bundle / platform::sim::kSignatureManifest); }},
        {"only in the user's Applications folder",
         [&] {
             fs::create_directories(mac.home / "Applications");
             fs::rename(bundle, mac.home / "Applications/Google Chrome.app");
         }},
    };
    // The cases share one bundle: each change spoils it, the refusal is checked, and the bundle is
    // then built and signed anew.
    for (const auto& [name, change] : cases) {
        change();
        EXPECT_EQ(failureCode([&] { chromeAuthorization(mac.context()); }), "chrome_signature_error") << name;
        fs::remove_all(bundle);
        // Needed after the case that moves the bundle into the user's folder; in the other cases
        // there is nothing to remove, which remove_all does not treat as an error.
        fs::remove_all(mac.home / "Applications");
        fs::create_directories(bundle / "Contents/MacOS");
        testing::writeFile(bundle / kExecutable, "chrome program");
        SimCodeSigning::sign(mac.files, bundle, chrome::kChromeBundleIdentifier, chrome::kChromeTeam, kExecutable);
        // Shows that the rebuilt bundle passes again, so the next refusal comes from that case's
        // own change and not from a leftover.
        EXPECT_NO_THROW(chromeAuthorization(mac.context())) << name;
    }
}

TEST_F(SignedChromeTest, AChromeAlteredAfterSigningStopsTheImportIntoTheSimulatedKeychain) {
    mac.keychain = std::make_unique<platform::sim::SimKeychain>(mac.files, mac.home);
    testing::TestAuthority authority("Simulated CA");
    const auto alice = authority.issueClient("Alice Example");
    const auto bob = authority.issueClient("Bob Example");
    const auto bundleOf = [](const testing::TestIdentity& identity) {
        return core::Json{{"p12", core::encodeBase64(testing::pkcs12(identity, "pw"))}, {"password", "pw"},
                          {"fingerprint", identity.fingerprint}};
    };

    // Has to happen while Chrome is still intact: true means that the identity was added, and the
    // repeat below depends on it being there.
    EXPECT_TRUE(importBundle(mac.context(), bundleOf(alice)));
    testing::writeFile(bundle / kExecutable, "patched chrome");
    // Bob's identity is new, so this import needs Chrome's authorization and fails with the
    // signature error.
    EXPECT_EQ(failureCode([&] { importBundle(mac.context(), bundleOf(bob)); }), "chrome_signature_error");
    // An identity already there is still recognised without Chrome.
    EXPECT_FALSE(importBundle(mac.context(), bundleOf(alice)));
    const auto listed = identities(mac.context());
    // Alice's identity alone is listed: the refused import left nothing of Bob's behind, and the
    // repeated one made no second entry.
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].fingerprint, alice.fingerprint);
    EXPECT_EQ(listed[0].commonName, "Alice Example");
}

}  // namespace
}  // namespace vorrel::keychain
