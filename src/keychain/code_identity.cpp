#include "keychain/code_identity.hpp"

#include "chrome/chrome_component.hpp"
#include "core/errors.hpp"

namespace vorrel::keychain {

ChromeAuthorization chromeAuthorization(const core::Context& context) {
    // Checked afresh at every call: after a Chrome update the next caller judges the new bundle.
    const platform::Path bundle = context.systemPath(chrome::kChromeBundlePath);
    platform::CodeSigning& signing = context.os.codeSigning;
    if (signing.checkValidity(bundle, kChromeRequirement) != 0) throw core::failure(core::ErrorCode::chromeSignatureError);
    auto application = signing.trustedApplication(bundle);
    if (!application) throw core::failure(core::ErrorCode::chromeSignatureError);
    return {std::move(*application), chrome::kChromePartition};
}

ChromeCheck ChromeCheck::now(const core::Context& context) {
    ChromeCheck check;
    try {
        check.authorization_ = chromeAuthorization(context);
    } catch (const std::exception&) {
        check.failure_ = std::current_exception();
    }
    return check;
}

const ChromeAuthorization& ChromeCheck::authorization() const {
    if (failure_) std::rethrow_exception(failure_);
    return *authorization_;
}

}  // namespace vorrel::keychain
