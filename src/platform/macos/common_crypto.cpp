// SHA-256 with CommonCrypto, random bytes from the Security framework, Base64 through
// Foundation's NSData, and memset_s for wiping, on macOS.

// memset_s is declared only when the C library's bounds-checked functions are asked for, and
// before anything includes <string.h>.
#define __STDC_WANT_LIB_EXT1__ 1
#include <string.h>

#include <CommonCrypto/CommonDigest.h>
#include <CoreFoundation/CoreFoundation.h>
#include <Security/SecRandom.h>
#include <openssl/crypto.h>

#include <malloc/malloc.h>
#include <stdlib.h>

#include <algorithm>
#include <climits>
#include <stdexcept>

#include "platform/crypto.hpp"
#include "platform/service_error.hpp"
#include "platform/macos/cf_ref.hpp"
#include "platform/macos/objc_runtime.hpp"
#include "platform/trust_store.hpp"

namespace vorrel::platform::crypto {

Sha256 sha256(std::string_view data) {
    static_assert(CC_SHA256_DIGEST_LENGTH == std::tuple_size_v<Sha256>);
    Sha256 bytes{};
    CC_SHA256_CTX context;
    CC_SHA256_Init(&context);
    // CC_LONG is 32 bits: longer inputs go in slices.
    std::size_t done = 0;
    while (done < data.size()) {
        const std::size_t slice = std::min<std::size_t>(data.size() - done, UINT32_MAX);
        CC_SHA256_Update(&context, data.data() + done, static_cast<CC_LONG>(slice));
        done += slice;
    }
    CC_SHA256_Final(bytes.data(), &context);
    return bytes;
}

void randomBytes(void* buffer, std::size_t size) {
    if (SecRandomCopyBytes(kSecRandomDefault, size, buffer) != errSecSuccess) throw ServiceError("no random bytes");
}

void wipe(void* buffer, std::size_t size) {
    if (size != 0) memset_s(buffer, size, 0, size);
}

std::size_t heapBlockSize(void* block) { return block == nullptr ? 0 : malloc_size(block); }

namespace {

bool foundation() { return macos::objc::loadFramework(macos::objc::kFoundation); }

}  // namespace

std::string base64Encode(std::string_view bytes) {
    using namespace macos::objc;
    if (!foundation()) throw ServiceError("Foundation is not available");
    AutoreleasePool pool;
    const id data = send<id>(classNamed("NSData"), "dataWithBytes:length:", static_cast<const void*>(bytes.data()),
                             static_cast<NSUInteger>(bytes.size()));
    if (data == nil) throw ServiceError("Base64 encoding failed");
    // Options 0: one line, no line breaks.
    const id text = send<id>(data, "base64EncodedStringWithOptions:", static_cast<NSUInteger>(0));
    const std::optional<std::string> encoded = macos::utf8(reinterpret_cast<CFStringRef>(text));
    if (!encoded) throw ServiceError("Base64 encoding failed");
    return *encoded;
}

std::optional<std::size_t> base64Decode(std::string_view text, char* out) {
    using namespace macos::objc;
    if (text.empty()) return 0;
    if (!foundation()) return std::nullopt;
    const macos::CFRef<CFStringRef> string = macos::cfString(text);
    if (!string) return std::nullopt;
    AutoreleasePool pool;
    // Options 0: characters outside the alphabet are refused, not skipped.
    const id data = send<id>(send<id>(classNamed("NSData"), "alloc"), "initWithBase64EncodedString:options:",
                             bridged(string.get()), static_cast<NSUInteger>(0));
    if (data == nil) return std::nullopt;
    const auto bytes = reinterpret_cast<CFDataRef>(data);
    const auto length = static_cast<std::size_t>(CFDataGetLength(bytes));
    const bool fits = length <= text.size() / 4 * 3;
    if (fits) std::copy_n(reinterpret_cast<const char*>(CFDataGetBytePtr(bytes)), length, out);
    // The decoded bytes may be secret: Foundation's copy is wiped before it is released.
    if (length > 0) wipe(const_cast<UInt8*>(CFDataGetBytePtr(bytes)), length);
    send<void>(data, "release");
    if (!fits) return std::nullopt;
    return length;
}

}  // namespace vorrel::platform::crypto

namespace vorrel::platform {

// The system's libcurl sets its TLS library (LibreSSL) up itself; nothing of it is reached from
// here. The OpenSSL linked into the agent for its PKCS#12 work would read the configuration file
// that OPENSSL_CONF names at its first initialisation; marking the configuration as done first
// makes every later request to load it a no-op.
void keepTlsLibraryUnconfigured() { OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr); }

// The libcurl macOS ships does its TLS with LibreSSL and, with no CA file given, verifies
// against its default bundle, /etc/ssl/cert.pem (the roots macOS installs there), not against the
// keychains' trust settings: a root added to or distrusted in Keychain Access changes nothing
// here. No hashed directory to add.
std::optional<std::string> systemCertificateDirectory() { return std::nullopt; }

// The context libcurl hands over is LibreSSL's, from the system's libcurl, not one of the OpenSSL
// linked into the agent: the agent cannot set anything on it. What holds without it: the client
// drops SSLKEYLOGFILE before libcurl starts and turns every proxy off; the host is libcurl's own
// check, which looks at subjectAltName first and at the common name only for a certificate that
// names no DNS name or address there at all.
bool tlsContextNeedsHardening() { return false; }

bool hardenTlsContext(void*, const std::string&) { return true; }

}  // namespace vorrel::platform
