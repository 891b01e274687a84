// SHA-256, random bytes and Base64 on Linux, through OpenSSL; wiping with the C library's
// explicit_bzero.

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <malloc.h>
#include <stdlib.h>
#include <string.h>

#include <climits>
#include <stdexcept>

#include "platform/crypto.hpp"
#include "platform/service_error.hpp"
#include "platform/trust_store.hpp"

namespace vorrel::platform::crypto {

Sha256 sha256(std::string_view data) {
    // Fetched once: naming the digest on every call makes OpenSSL look its implementation up
    // again each time, which costs more than hashing a certificate.
    // static-state: OpenSSL's SHA-256 implementation, the same for the whole process.
    static EVP_MD* const digest = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    Sha256 bytes{};
    unsigned int length = 0;
    if (digest == nullptr || EVP_Digest(data.data(), data.size(), bytes.data(), &length, digest, nullptr) != 1 ||
        length != bytes.size())
        throw ServiceError("SHA-256 is not available");
    return bytes;
}

void randomBytes(void* buffer, std::size_t size) {
    if (size > static_cast<std::size_t>(INT_MAX) || RAND_bytes(static_cast<unsigned char*>(buffer), static_cast<int>(size)) != 1)
        throw ServiceError("no random bytes");
}

// explicit_bzero is the C library's memset, which the compiler may not leave out; it took less
// than half the time of OpenSSL's cleanse for the blocks libcurl frees (some 2,000 in a separated
// pass of 16 profiles, measured when libcurl still used its default buffer sizes). Under
// callgrind it counts more instructions than it costs: the C library clears larger blocks with
// "rep stosb", which callgrind counts once per byte.
void wipe(void* buffer, std::size_t size) {
    if (size != 0) ::explicit_bzero(buffer, size);
}

std::size_t heapBlockSize(void* block) { return block == nullptr ? 0 : malloc_usable_size(block); }

std::string base64Encode(std::string_view bytes) {
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                       reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    text.resize(static_cast<std::size_t>(length));
    return text;
}

std::optional<std::size_t> base64Decode(std::string_view text, char* out) {
    if (text.empty()) return 0;
    if (text.size() % 4 != 0 || text.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
    std::size_t padding = 0;
    if (text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
    // EVP_DecodeBlock skips surrounding white space and reports padding as zero bytes; the
    // caller leaves it only well-formed text, and the padding is cut off here.
    const std::size_t groups = text.size() / 4 * 3;
    const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out),
                                       reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (length < 0 || static_cast<std::size_t>(length) != groups) return std::nullopt;
    return groups - padding;
}

}  // namespace vorrel::platform::crypto

namespace vorrel::platform {

// OpenSSL loads its configuration file (the one OPENSSL_CONF names, or its own) at its first
// initialisation that asks for it, which libcurl's does; marking the configuration as done
// before then makes every later request to load it a no-op.
void keepTlsLibraryUnconfigured() {
    OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
    OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
}

// The system store as OpenSSL was built to find it: its own hashed certificate directory, not
// one that SSL_CERT_DIR names (a planted CA there would be trusted with the token). The verifier
// opens only the files named after the issuers it is looking for, where the CA bundle would be
// parsed whole on every run.
std::optional<std::string> systemCertificateDirectory() { return std::string(X509_get_default_cert_dir()); }

// libcurl on Linux is built with OpenSSL, whose context would take a key log callback, whose
// host check, as libcurl sets it, falls back to the common name, and which keeps what it read.
bool tlsContextNeedsHardening() { return true; }

namespace {
const char* const kForwardSecretCiphers = "ECDHE+AESGCM:ECDHE+CHACHA20:DHE+AESGCM:DHE+CHACHA20:!aNULL:!eNULL";
}  // namespace

bool hardenTlsContext(void* context, const std::string& host) {
    auto* tls = static_cast<SSL_CTX*>(context);
    SSL_CTX_set_keylog_callback(tls, nullptr);
    // The records read are decrypted in place; their plain text (a bundle's pass phrase) is
    // wiped as soon as it has been handed over, not left in the connection's buffer, and the
    // buffer is wiped whole when the connection is freed. libcurl asks for that buffer to be
    // released whenever it has been drained, which would free, and so wipe whole, a 16 KiB
    // buffer for every record; the connection keeps its one buffer instead.
    SSL_CTX_set_options(tls, SSL_OP_CLEANSE_PLAINTEXT);
    SSL_CTX_clear_mode(tls, SSL_MODE_RELEASE_BUFFERS);
    // The floor, whatever libcurl or a configuration set before: TLS 1.2 or later; security
    // level 2; for TLS 1.2 only ephemeral (EC)DH key exchanges with AEAD ciphers (TLS 1.3 has
    // no other kind).
    SSL_CTX_set_security_level(tls, 2);
    if (SSL_CTX_set_min_proto_version(tls, TLS1_2_VERSION) != 1) return false;
    if (SSL_CTX_set_cipher_list(tls, kForwardSecretCiphers) != 1) return false;
    X509_VERIFY_PARAM* verify = SSL_CTX_get0_param(tls);
    X509_VERIFY_PARAM_set_hostflags(verify, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
    const bool bracketed = host.size() > 2 && host.front() == '[' && host.back() == ']';
    const std::string address = bracketed ? host.substr(1, host.size() - 2) : host;
    if (X509_VERIFY_PARAM_set1_ip_asc(verify, address.c_str()) == 1) return true;
    return !bracketed && X509_VERIFY_PARAM_set1_host(verify, host.c_str(), host.size()) == 1;
}

}  // namespace vorrel::platform
