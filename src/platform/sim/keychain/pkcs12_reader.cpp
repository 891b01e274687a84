#include "platform/sim/keychain/pkcs12_reader.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <climits>
#include <memory>

#include "platform/keychain.hpp"

namespace vorrel::platform::sim {

namespace {

struct Free {
    void operator()(PKCS12* p) const { PKCS12_free(p); }
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(STACK_OF(X509) * p) const { sk_X509_pop_free(p, X509_free); }
    void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
};
template <class T>
using Ptr = std::unique_ptr<T, Free>;

std::string certificateDer(X509* certificate) {
    unsigned char* bytes = nullptr;
    const int length = i2d_X509(certificate, &bytes);
    if (length <= 0) return {};
    std::string der(reinterpret_cast<char*>(bytes), static_cast<std::size_t>(length));
    OPENSSL_free(bytes);
    return der;
}

std::string publicKeyDer(EVP_PKEY* key) {
    unsigned char* bytes = nullptr;
    const int length = i2d_PUBKEY(key, &bytes);
    if (length <= 0) return {};
    std::string der(reinterpret_cast<char*>(bytes), static_cast<std::size_t>(length));
    OPENSSL_free(bytes);
    return der;
}

// The key leaves OpenSSL's own memory once, into the caller's string; OpenSSL's copy is
// cleared before it is freed.
std::string privateKeyDer(EVP_PKEY* key) {
    Ptr<PKCS8_PRIV_KEY_INFO> info(EVP_PKEY2PKCS8(key));
    if (!info) return {};
    unsigned char* bytes = nullptr;
    const int length = i2d_PKCS8_PRIV_KEY_INFO(info.get(), &bytes);
    if (length <= 0) return {};
    std::string der(reinterpret_cast<char*>(bytes), static_cast<std::size_t>(length));
    OPENSSL_clear_free(bytes, static_cast<std::size_t>(length));
    return der;
}

Ptr<X509> parseCertificate(std::string_view der) {
    if (der.empty() || der.size() > LONG_MAX) return nullptr;
    const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
    Ptr<X509> certificate(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
    if (certificate && cursor != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) return nullptr;
    return certificate;
}

}  // namespace

Pkcs12Identity::~Pkcs12Identity() { wipe(privateKey); }

int readPkcs12(std::string_view file, const std::string& passphrase, Pkcs12Identity& contents) {
    struct ClearErrors {
        ~ClearErrors() { ERR_clear_error(); }
    } clearErrors;
    if (file.empty() || file.size() > LONG_MAX) return kStatusDecode;
    const auto* cursor = reinterpret_cast<const unsigned char*>(file.data());
    Ptr<PKCS12> parsed(d2i_PKCS12(nullptr, &cursor, static_cast<long>(file.size())));
    if (!parsed || cursor != reinterpret_cast<const unsigned char*>(file.data()) + file.size()) return kStatusDecode;

    // The integrity check tells a wrong pass phrase from a damaged file. An empty pass phrase
    // may have been encoded either as no bytes or as an empty string by the file's writer.
    if (PKCS12_mac_present(parsed.get())) {
        const bool opens = PKCS12_verify_mac(parsed.get(), passphrase.c_str(), -1) == 1 ||
                           (passphrase.empty() && PKCS12_verify_mac(parsed.get(), nullptr, 0) == 1);
        if (!opens) return kStatusAuthFailed;
    }

    EVP_PKEY* rawKey = nullptr;
    X509* rawCertificate = nullptr;
    STACK_OF(X509)* rawChain = nullptr;
    if (PKCS12_parse(parsed.get(), passphrase.c_str(), &rawKey, &rawCertificate, &rawChain) != 1) return kStatusDecode;
    Ptr<EVP_PKEY> key(rawKey);
    Ptr<X509> certificate(rawCertificate);
    Ptr<STACK_OF(X509)> chain(rawChain);
    if (!key || !certificate) return kStatusDecode;

    contents.certificate = certificateDer(certificate.get());
    contents.publicKey = publicKeyDer(key.get());
    contents.privateKey = privateKeyDer(key.get());
    contents.others.clear();
    if (contents.certificate.empty() || contents.publicKey.empty() || contents.privateKey.empty()) {
        wipe(contents.privateKey);
        return kStatusDecode;
    }
    if (chain)
        for (int i = 0; i < sk_X509_num(chain.get()); ++i) {
            std::string der = certificateDer(sk_X509_value(chain.get(), i));
            if (!der.empty()) contents.others.push_back(std::move(der));
        }
    return kStatusSuccess;
}

std::optional<std::string> certificatePublicKey(std::string_view der) {
    Ptr<X509> certificate = parseCertificate(der);
    if (!certificate) return std::nullopt;
    EVP_PKEY* key = X509_get0_pubkey(certificate.get());
    if (key == nullptr) return std::nullopt;
    std::string encoded = publicKeyDer(key);
    if (encoded.empty()) return std::nullopt;
    return encoded;
}

std::optional<std::string> certificateCommonName(std::string_view der) {
    Ptr<X509> certificate = parseCertificate(der);
    if (!certificate) return std::nullopt;
    X509_NAME* subject = X509_get_subject_name(certificate.get());
    int last = -1;
    for (int index = -1; (index = X509_NAME_get_index_by_NID(subject, NID_commonName, index)) >= 0;) last = index;
    if (last < 0) return std::nullopt;
    unsigned char* text = nullptr;
    const int length = ASN1_STRING_to_UTF8(&text, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, last)));
    if (length < 0) return std::nullopt;
    std::string name(reinterpret_cast<char*>(text), static_cast<std::size_t>(length));
    OPENSSL_free(text);
    return name;
}

std::string sha256Hex(std::string_view bytes) {
    // Fetched once: a digest named by EVP_sha256() is looked up again at every use.
    static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (sha256 == nullptr || EVP_Digest(bytes.data(), bytes.size(), digest, &length, sha256, nullptr) != 1) length = 0;
    // Spelled out by hand: every item read is checked against its name, and formatting each
    // byte with printf cost more than the digest itself.
    static constexpr char kHexDigits[] = "0123456789abcdef";
    std::string hex(2 * length, '0');
    for (unsigned int i = 0; i < length; ++i) {
        hex[2 * i] = kHexDigits[digest[i] >> 4];
        hex[2 * i + 1] = kHexDigits[digest[i] & 0x0f];
    }
    return hex;
}

void wipe(std::string& secret) {
    if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
    secret.clear();
}

}  // namespace vorrel::platform::sim
