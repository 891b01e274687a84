// PKCS#12 files re-encoded for the keychain of macOS 13 and 14, with OpenSSL on every platform
// (the Security framework writes no PKCS#12 file that keeps a key's pass phrase protection).

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <climits>
#include <memory>
#include <string>

#include "keychain/pkcs12_work.hpp"

namespace vorrel::keychain {

namespace {

struct Free {
    void operator()(PKCS12* p) const { PKCS12_free(p); }
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(STACK_OF(X509) * p) const { sk_X509_pop_free(p, X509_free); }
};
template <class T>
using Ptr = std::unique_ptr<T, Free>;

// The schemes macOS 13 and 14 read, at an ordinary cost (well inside the work bound).
constexpr int kScheme = NID_pbe_WithSHA1And3_Key_TripleDES_CBC;
constexpr int kIterations = 2048;

}  // namespace

std::optional<core::Secret> legacyPkcs12(std::string_view file, std::string_view passphrase) {
    struct ClearErrors {
        ~ClearErrors() { ERR_clear_error(); }
    } clearErrors;
    if (file.empty() || file.size() > LONG_MAX || passphrase.find('\0') != std::string_view::npos) return std::nullopt;
    const auto* cursor = reinterpret_cast<const unsigned char*>(file.data());
    Ptr<PKCS12> parsed(d2i_PKCS12(nullptr, &cursor, static_cast<long>(file.size())));
    if (!parsed) return std::nullopt;

    core::Secret pass;
    pass.reserve(passphrase.size() + 1);
    pass.append(passphrase);
    pass.push_back('\0');
    EVP_PKEY* key = nullptr;
    X509* certificate = nullptr;
    STACK_OF(X509)* others = nullptr;
    const int opened = PKCS12_parse(parsed.get(), pass.data(), &key, &certificate, &others);
    // Freed (and, for the key, cleared by OpenSSL) however this ends.
    const Ptr<EVP_PKEY> ownedKey(key);
    const Ptr<X509> ownedCertificate(certificate);
    const Ptr<STACK_OF(X509)> ownedOthers(others);
    if (opened != 1 || key == nullptr || certificate == nullptr) return std::nullopt;

    // The certificate keeps its friendly name; PKCS12_create gives key and certificate the same
    // local key id, which is how the keychain pairs them.
    int nameLength = 0;
    const unsigned char* alias = X509_alias_get0(certificate, &nameLength);
    const std::string name = alias != nullptr && nameLength > 0 ? std::string(reinterpret_cast<const char*>(alias),
                                                                              static_cast<std::size_t>(nameLength))
                                                                : std::string();
    // The MAC is added separately: PKCS12_create's own uses OpenSSL's default digest (SHA-256).
    const Ptr<PKCS12> made(PKCS12_create_ex(pass.data(), name.empty() ? nullptr : name.c_str(), key, certificate, others,
                                            kScheme, kScheme, kIterations, -1, 0, nullptr, nullptr));
    if (!made || PKCS12_set_mac(made.get(), pass.data(), -1, nullptr, 0, kIterations, EVP_sha1()) != 1) return std::nullopt;

    unsigned char* bytes = nullptr;
    const int length = i2d_PKCS12(made.get(), &bytes);
    if (length <= 0) return std::nullopt;
    core::Secret encoded(std::string_view(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length)));
    OPENSSL_clear_free(bytes, static_cast<std::size_t>(length));
    return encoded;
}

}  // namespace vorrel::keychain
