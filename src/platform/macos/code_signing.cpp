#include "platform/macos/code_signing.hpp"

#include <CoreFoundation/CoreFoundation.h>
#include <Security/SecCode.h>
#include <Security/SecRequirement.h>
#include <Security/SecStaticCode.h>
#include <Security/SecTrustedApplication.h>

#include "platform/macos/cf_ref.hpp"

namespace vorrel::platform::macos {

namespace {

// errSecCSInternalError: a call that reported success and gave no object.
constexpr int kStatusNoObject = -67048;

std::optional<std::string> dataOf(const Path& bundle) {
    CFRef<SecTrustedApplicationRef> application;
    if (SecTrustedApplicationCreateFromPath(bundle.c_str(), application.out()) != errSecSuccess || !application)
        return std::nullopt;
    CFRef<CFDataRef> data;
    if (SecTrustedApplicationCopyData(application.get(), data.out()) != errSecSuccess || !data) return std::nullopt;
    return bytesOf(data.get());
}

}  // namespace

int MacCodeSigning::checkValidity(const Path& bundle, const std::string& requirement) {
    const std::string path = bundle.string();
    const CFRef<CFURLRef> url(CFURLCreateFromFileSystemRepresentation(
        kCFAllocatorDefault, reinterpret_cast<const UInt8*>(path.data()), static_cast<CFIndex>(path.size()), true));
    if (!url) return errSecParam;
    CFRef<SecStaticCodeRef> code;
    OSStatus status = SecStaticCodeCreateWithPath(url.get(), kSecCSDefaultFlags, code.out());
    if (status != errSecSuccess) return status;
    if (!code) return kStatusNoObject;
    const CFRef<CFStringRef> text = cfString(requirement);
    if (!text) return errSecParam;
    CFRef<SecRequirementRef> compiled;
    status = SecRequirementCreateWithString(text.get(), kSecCSDefaultFlags, compiled.out());
    if (status != errSecSuccess) return status;
    if (!compiled) return kStatusNoObject;
    return SecStaticCodeCheckValidity(code.get(), kSecCSDefaultFlags, compiled.get());
}

// The handle's identity data is what access lists compare, so it is read once here and
// carried with the path.
std::optional<TrustedApplication> MacCodeSigning::trustedApplication(const Path& bundle) {
    std::optional<std::string> data = dataOf(bundle);
    if (!data) return std::nullopt;
    return TrustedApplication{bundle, std::move(*data)};
}

std::optional<std::string> MacCodeSigning::applicationData(const TrustedApplication& application) {
    if (!application.identity.empty()) return application.identity;
    return dataOf(application.path);
}

std::optional<SigningInformation> MacCodeSigning::ownSigningInformation() {
    CFRef<SecCodeRef> self;
    if (SecCodeCopySelf(kSecCSDefaultFlags, self.out()) != errSecSuccess || !self) return std::nullopt;
    CFRef<SecStaticCodeRef> code;
    if (SecCodeCopyStaticCode(self.get(), kSecCSDefaultFlags, code.out()) != errSecSuccess || !code) return std::nullopt;
    CFRef<CFDictionaryRef> information;
    if (SecCodeCopySigningInformation(code.get(), kSecCSSigningInformation, information.out()) != errSecSuccess ||
        !isType(information.get(), CFDictionaryGetTypeID()))
        return std::nullopt;
    SigningInformation result;
    const auto unique = static_cast<CFDataRef>(CFDictionaryGetValue(information.get(), kSecCodeInfoUnique));
    if (isType(unique, CFDataGetTypeID())) result.codeDirectoryHash = bytesOf(unique);
    const auto team = static_cast<CFStringRef>(CFDictionaryGetValue(information.get(), kSecCodeInfoTeamIdentifier));
    if (isType(team, CFStringGetTypeID())) result.teamIdentifier = utf8(team);
    return result;
}

}  // namespace vorrel::platform::macos
