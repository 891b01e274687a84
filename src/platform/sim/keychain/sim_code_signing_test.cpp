/*
 * Checks how SimCodeSigning judges an application bundle on disk against a code requirement
 * string. The fixture builds a signed bundle in a temporary directory; the tests then vary the
 * requirement or damage the bundle and compare the status returned. Two further tests cover the
 * identity data taken from application handles and the digest reported for the agent's own
 * executable. Signing has to follow writing the executable, because a later change to its bytes
 * makes the check fail.
 */
#include "platform/sim/keychain/sim_code_signing.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/posix/posix_files.hpp"
#include "testing/pki.hpp"
#include "testing/temp_dir.hpp"

namespace vorrel::platform::sim {
namespace {

namespace fs = std::filesystem;

// Names three conditions, anchor, identifier and team, which match what SetUp signs with. A case
// that alters just one of them is therefore enough to turn 0 into kStatusCodeRequirementFailed.
constexpr const char* kChrome =
    "anchor apple generic and identifier \"com.google.Chrome\" and certificate leaf[subject.OU] = \"EQHXZ8M8AV\"";
// Relative to the bundle root; the same text is handed to the signer and spelled out in the
// handwritten manifest below.
constexpr const char* kExecutable = "Contents/MacOS/Google Chrome";

class SimCodeSigningTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(bundle / "Contents/MacOS");
        testing::writeFile(bundle / kExecutable, "chrome program bytes");
        SimCodeSigning::sign(files, bundle, "com.google.Chrome", "EQHXZ8M8AV", kExecutable);
    }
    // Bypasses the signer, so a case can store text that sign would not produce.
    void writeManifest(const std::string& text) { testing::writeFile(bundle / kSignatureManifest, text); }

    // Declaration order matters: bundle and signing are initialised from root and files, so those
    // two must come first.
    testing::TempDir root;
    posix::PosixFiles files;
    fs::path bundle = root.path() / "Applications/Google Chrome.app";
    SimCodeSigning signing{files, root.path() / "agent"};
};

// The variants cover reordered conditions, the plain "apple" anchor, extra blanks and a tab, an
// equals sign with an unquoted value, and a requirement that leaves conditions out.
TEST_F(SimCodeSigningTest, AGenuineBundleSatisfiesTheRequirementHoweverItIsWritten) {
    for (const std::string& requirement :
         {std::string(kChrome),
          std::string("certificate leaf[subject.OU] = \"EQHXZ8M8AV\" and identifier \"com.google.Chrome\" and anchor apple"),
          std::string("  anchor apple generic\tand identifier = com.google.Chrome  "),
          std::string("identifier \"com.google.Chrome\"")})
        EXPECT_EQ(signing.checkValidity(bundle, requirement), 0) << requirement;
}

// Several of these name the bundle's real identifier, so a lenient parser would answer 0. Others
// name "a", which would merely mismatch; expecting the invalid status shows that bad syntax is
// reported ahead of any mismatch.
TEST_F(SimCodeSigningTest, ARequirementOutsideTheUnderstoodFormsIsInvalid) {
    for (const std::string& requirement :
         {std::string(), std::string("anchor apple generic or identifier \"com.google.Chrome\""),
          std::string("identifier"), std::string("anchor google"), std::string("identifier \"com.google.Chrome"),
          std::string("certificate leaf[subject.CN] = \"EQHXZ8M8AV\""), std::string("identifier \"a\" and"),
          std::string("(identifier \"com.google.Chrome\")"), std::string("identifier \"a\" identifier \"b\"")})
        EXPECT_EQ(signing.checkValidity(bundle, requirement), kStatusCodeRequirementInvalid) << requirement;
}

TEST_F(SimCodeSigningTest, TheBundleMustBeSignedIntactAndByWhomTheRequirementNames) {
    struct Case {
        const char* name;
        std::function<void()> change;
        int status;
    };
    const std::vector<Case> cases = {
        {"executable changed after signing", [&] { testing::writeFile(bundle / kExecutable, "patched bytes"); },
         kStatusCodeSignatureFailed},
        {"executable removed", [&] { fs::remove(bundle / kExecutable); }, kStatusCodeSignatureFailed},
        {"no manifest", [&] { fs::remove(bundle / kSignatureManifest); }, kStatusCodeUnsigned},
        {"no bundle", [&] { fs::remove_all(bundle); }, kStatusCodeNotFound},
        {"manifest not JSON", [&] { writeManifest("{"); }, kStatusCodeSignatureFailed},
        {"manifest without a digest",
         [&] { writeManifest(R"({"anchor":"apple","identifier":"com.google.Chrome","team":"EQHXZ8M8AV","executable":"Contents/MacOS/Google Chrome"})"); },
         kStatusCodeSignatureFailed},
        {"another browser at the path",
         [&] { SimCodeSigning::sign(files, bundle, "org.chromium.Chromium", "", kExecutable); },
         kStatusCodeRequirementFailed},
        {"another team", [&] { SimCodeSigning::sign(files, bundle, "com.google.Chrome", "ABCDE12345", kExecutable); },
         kStatusCodeRequirementFailed},
        {"not Apple's chain",
         [&] { SimCodeSigning::sign(files, bundle, "com.google.Chrome", "EQHXZ8M8AV", kExecutable, "self"); },
         kStatusCodeRequirementFailed},
        {"executable outside the bundle",
         [&] {
             // From root/Applications/Google Chrome.app, "../../outside" leads to root/outside,
             // which exists. The refusal thus comes from the location and not from a missing file.
             testing::writeFile(root.path() / "outside", "x");
             SimCodeSigning::sign(files, bundle, "com.google.Chrome", "EQHXZ8M8AV", "../../outside");
         },
         kStatusCodeSignatureFailed},
        {"executable linked to outside the bundle",
         [&] {
             // Signed as the file it links to now.
             testing::writeFile(root.path() / "outside", "x");
             // The bytes equal those of the outside file, so the digest still matches through the
             // link and only the link's target can cause the failure.
             testing::writeFile(bundle / kExecutable, "x");
             SimCodeSigning::sign(files, bundle, "com.google.Chrome", "EQHXZ8M8AV", kExecutable);
             fs::remove(bundle / kExecutable);
             fs::create_symlink(root.path() / "outside", bundle / kExecutable);
         },
         kStatusCodeSignatureFailed},
    };
    for (const Case& testCase : cases) {
        // GoogleTest runs SetUp once per test, not per case, so the loop rebuilds the bundle
        // itself. Deleting it first keeps one case's leftovers out of the next.
        fs::remove_all(bundle);
        SetUp();
        // Proves the fresh bundle valid, so the status checked afterwards is the effect of the
        // change alone.
        ASSERT_EQ(signing.checkValidity(bundle, kChrome), 0);
        testCase.change();
        EXPECT_EQ(signing.checkValidity(bundle, kChrome), testCase.status) << testCase.name;
    }
}

TEST_F(SimCodeSigningTest, TheAnchorCountsOnlyWhenAsked) {
    // Signs again over the SetUp signature, changing only the anchor; the same bundle then passes
    // or fails depending on whether the requirement mentions it.
    SimCodeSigning::sign(files, bundle, "com.google.Chrome", "EQHXZ8M8AV", kExecutable, "self");
    EXPECT_EQ(signing.checkValidity(bundle, "identifier \"com.google.Chrome\" and certificate leaf[subject.OU] = EQHXZ8M8AV"), 0);
    EXPECT_EQ(signing.checkValidity(bundle, kChrome), kStatusCodeRequirementFailed);
}

TEST_F(SimCodeSigningTest, HandlesOfOneBundleCarryEqualIdentityData) {
    const auto first = signing.trustedApplication(bundle);
    // A separate object makes the second handle, so equal data cannot come from state kept inside
    // one instance.
    const auto second = SimCodeSigning(files, root.path() / "agent").trustedApplication(bundle);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->path, bundle);
    EXPECT_EQ(signing.applicationData(*first), signing.applicationData(*second));

    // An unsigned directory still gets a handle, with data that is stable between calls and
    // differs from the signed bundle's.
    const fs::path unsigned_ = root.path() / "Applications/Other.app";
    fs::create_directories(unsigned_);
    const auto other = signing.trustedApplication(unsigned_);
    ASSERT_TRUE(other);
    EXPECT_NE(signing.applicationData(*other), signing.applicationData(*first));
    EXPECT_EQ(signing.applicationData(*other), signing.applicationData(*signing.trustedApplication(unsigned_)));

    EXPECT_EQ(signing.trustedApplication(root.path() / "Applications/Missing.app"), std::nullopt);
    EXPECT_EQ(signing.applicationData(TrustedApplication{bundle, ""}), std::nullopt);
}

TEST_F(SimCodeSigningTest, TheAgentsCodeDirectoryHashIsTheDigestOfItsExecutable) {
    // The fixture creates signing before this file exists, so the executable must be written
    // before the first ownSigningInformation call, whose result later calls keep.
    testing::writeFile(root.path() / "agent", "agent program bytes");
    const auto information = signing.ownSigningInformation();
    ASSERT_TRUE(information && information->codeDirectoryHash);
    EXPECT_EQ(information->teamIdentifier, std::nullopt);
    std::string hex;
    // Two hex digits and the terminating null; a byte of 10 becomes "0a", keeping the leading zero
    // that the comparison needs.
    char pair[3];
    for (unsigned char byte : *information->codeDirectoryHash) {
        std::snprintf(pair, sizeof pair, "%02x", byte);
        hex += pair;
    }
    EXPECT_EQ(hex, testing::sha256Hex("agent program bytes"));

    // Read once: the running program does not change under it.
    testing::writeFile(root.path() / "agent", "replaced");
    EXPECT_EQ(signing.ownSigningInformation()->codeDirectoryHash, information->codeDirectoryHash);

    EXPECT_EQ(SimCodeSigning(files, root.path() / "missing").ownSigningInformation(), std::nullopt);
}

}  // namespace
}  // namespace vorrel::platform::sim
