#pragma once
#include <optional>
#include <string>

#include "platform/files.hpp"

namespace vorrel::platform {

// A trusted-application handle: an application named by path, and the opaque identity data
// the keychain stores for it in access lists.
struct TrustedApplication {
    Path path;
    std::string identity;
};

// The signing information of the running agent.
struct SigningInformation {
    std::optional<std::string> codeDirectoryHash;  // raw bytes
    std::optional<std::string> teamIdentifier;
};

class CodeSigning {
public:
    virtual ~CodeSigning() = default;
    // 0 when the bundle's signature is intact and satisfies the requirement text; any other
    // value is a refusal status.
    [[nodiscard]] virtual int checkValidity(const Path& bundle, const std::string& requirement) = 0;
    virtual std::optional<TrustedApplication> trustedApplication(const Path& bundle) = 0;
    // The identity data of a handle; none when it cannot be obtained.
    virtual std::optional<std::string> applicationData(const TrustedApplication& application) = 0;
    // None when the agent is not signed or its information cannot be read.
    virtual std::optional<SigningInformation> ownSigningInformation() = 0;
};

}  // namespace vorrel::platform
