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

}  // namespace vorrel::keychain
