#pragma once
// Google Chrome's code identity: its signature is checked against a fixed requirement before
// any key is opened to it.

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

}  // namespace vorrel::keychain
