#pragma once
// The contract of every CodeSigning. A harness gives `signing`, a signed `bundle()` with the
// `requirement()` it satisfies, a `foreignRequirement()` it does not (another identifier),
// `otherBundle()` signed as another application, and `ownSigned()`: whether the running test
// program carries a signature (the stand-in's always does; a Mac build is signed ad hoc by the
// linker on arm64).

#include <gtest/gtest.h>

#include <string>

#include "platform/code_signing.hpp"

namespace vorrel::platform::contracts {

template <class Harness>
class CodeSigningContract : public ::testing::Test {
protected:
    Harness harness;
};

TYPED_TEST_SUITE_P(CodeSigningContract);

TYPED_TEST_P(CodeSigningContract, ABundleSatisfiesItsOwnRequirementOnly) {
    CodeSigning& signing = this->harness.signing;
    EXPECT_EQ(signing.checkValidity(this->harness.bundle(), this->harness.requirement()), 0);
    EXPECT_NE(signing.checkValidity(this->harness.bundle(), this->harness.foreignRequirement()), 0);
    EXPECT_NE(signing.checkValidity(this->harness.otherBundle(), this->harness.requirement()), 0);
    EXPECT_NE(signing.checkValidity(this->harness.bundle(), "identifier"), 0);  // not a requirement at all
    EXPECT_NE(signing.checkValidity(this->harness.bundle().parent_path() / "Missing.app", this->harness.requirement()), 0);
}

TYPED_TEST_P(CodeSigningContract, HandlesOfOneApplicationCarryTheSameIdentity) {
    CodeSigning& signing = this->harness.signing;
    const auto first = signing.trustedApplication(this->harness.bundle());
    const auto second = signing.trustedApplication(this->harness.bundle());
    const auto other = signing.trustedApplication(this->harness.otherBundle());
    ASSERT_TRUE(first && second && other);
    const auto data = signing.applicationData(*first);
    ASSERT_TRUE(data);
    EXPECT_FALSE(data->empty());
    EXPECT_EQ(signing.applicationData(*second), data);
    EXPECT_NE(signing.applicationData(*other), data);
    EXPECT_FALSE(signing.trustedApplication(this->harness.bundle().parent_path() / "Missing.app"));
}

TYPED_TEST_P(CodeSigningContract, TheRunningProgramNamesItsCodeDirectory) {
    if (!this->harness.ownSigned()) GTEST_SKIP() << "this test program carries no signature";
    const auto own = this->harness.signing.ownSigningInformation();
    ASSERT_TRUE(own);
    ASSERT_TRUE(own->codeDirectoryHash);
    EXPECT_GE(own->codeDirectoryHash->size(), 20u);  // SHA-1 or SHA-256 of the code directory
    EXPECT_EQ(this->harness.signing.ownSigningInformation()->codeDirectoryHash, own->codeDirectoryHash);
}

REGISTER_TYPED_TEST_SUITE_P(CodeSigningContract, ABundleSatisfiesItsOwnRequirementOnly,
                            HandlesOfOneApplicationCarryTheSameIdentity, TheRunningProgramNamesItsCodeDirectory);

}  // namespace vorrel::platform::contracts
