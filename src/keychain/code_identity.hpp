#pragma once
// Google Chrome's code identity: its signature is checked against a fixed requirement before
// any key is opened to it.

#include <exception>
#include <optional>
#include <string>

#include "core/context.hpp"

namespace vorrel::keychain {

inline constexpr const char* kChromeRequirement =
    "anchor apple generic and identifier \"com.google.Chrome\" and certificate leaf[subject.OU] = \"EQHXZ8M8AV\"";

struct ChromeAuthorization {
    platform::TrustedApplication application;
    std::string partition;  // "teamid:EQHXZ8M8AV"
};

// Fails with "chrome_signature_error" when Chrome is missing or not validly signed.
ChromeAuthorization chromeAuthorization(const core::Context& context);

// chromeAuthorization as worked out once for one installation, and used by its imports and its
// preauthorization: the check is made before Chrome is quit, so that none of it falls in the time
// Chrome is closed. A failure is kept, and raised only where Chrome's identity is needed.
class ChromeCheck {
public:
    static ChromeCheck now(const core::Context& context);
    // Chrome's authorization, or the failure of its check.
    const ChromeAuthorization& authorization() const;

private:
    std::optional<ChromeAuthorization> authorization_;
    std::exception_ptr failure_;
};

}  // namespace vorrel::keychain
