#pragma once
// Code signing through the Security framework: static validity of a bundle against a
// requirement, trusted-application handles, and the running agent's own signing information.

#include "platform/code_signing.hpp"

namespace vorrel::platform::macos {

class MacCodeSigning : public CodeSigning {
public:
    int checkValidity(const Path& bundle, const std::string& requirement) override;
    std::optional<TrustedApplication> trustedApplication(const Path& bundle) override;
    std::optional<std::string> applicationData(const TrustedApplication& application) override;
    std::optional<SigningInformation> ownSigningInformation() override;
};

}  // namespace vorrel::platform::macos
