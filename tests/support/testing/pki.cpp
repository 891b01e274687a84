#include "testing/pki.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <stdexcept>

namespace vorrel::testing {

namespace {

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("OpenSSL: ") + what);
}

struct Free {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(BIO* p) const { BIO_free(p); }
    void operator()(PKCS12* p) const { PKCS12_free(p); }
};
template <class T>
using Ptr = std::unique_ptr<T, Free>;

std::string bioText(BIO* bio) {
    char* data = nullptr;
    long length = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(length));
}

Ptr<EVP_PKEY> newKey() {
    Ptr<EVP_PKEY> key(EVP_EC_gen("P-256"));
    check(key != nullptr, "key generation");
    return key;
}

Ptr<EVP_PKEY> readKey(const std::string& pem) {
    Ptr<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    Ptr<EVP_PKEY> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    check(key != nullptr, "read key");
    return key;
}

Ptr<X509> readCertificate(const std::string& pem) {
    Ptr<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    Ptr<X509> certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    check(certificate != nullptr, "read certificate");
    return certificate;
}

Ptr<X509> makeCertificate(const std::string& subjectCN, X509* issuer, EVP_PKEY* publicKey, long serial) {
    Ptr<X509> certificate(X509_new());
    X509_set_version(certificate.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), serial);
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 60L * 60 * 24 * 365 * 5);
    X509_set_pubkey(certificate.get(), publicKey);
    X509_NAME* name = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(subjectCN.c_str()), -1,
                               -1, 0);
    X509_set_issuer_name(certificate.get(), issuer ? X509_get_subject_name(issuer) : name);
    return certificate;
}

std::string pem(X509* certificate) {
    Ptr<BIO> bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(bio.get(), certificate);
    return bioText(bio.get());
}

std::string der(X509* certificate) {
    unsigned char* bytes = nullptr;
    int length = i2d_X509(certificate, &bytes);
    check(length > 0, "DER");
    std::string result(reinterpret_cast<char*>(bytes), static_cast<std::size_t>(length));
    OPENSSL_free(bytes);
    return result;
}

std::string keyPem(EVP_PKEY* key) {
    Ptr<BIO> bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
    return bioText(bio.get());
}

}  // namespace

void addExtension(X509* certificate, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    check(extension != nullptr, "extension");
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
}

struct TestAuthority::Keys {
    Ptr<EVP_PKEY> key;
    Ptr<X509> certificate;
};

TestAuthority::TestAuthority(const std::string& commonName) : commonName_(commonName), keys_(std::make_unique<Keys>()) {
    keys_->key = newKey();
    keys_->certificate = makeCertificate(commonName, nullptr, keys_->key.get(), serial_++);
    addExtension(keys_->certificate.get(), keys_->certificate.get(), NID_basic_constraints, "critical,CA:TRUE");
    addExtension(keys_->certificate.get(), keys_->certificate.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    addExtension(keys_->certificate.get(), keys_->certificate.get(), NID_subject_key_identifier, "hash");
    check(X509_sign(keys_->certificate.get(), keys_->key.get(), EVP_sha256()) > 0, "sign CA");
    certificatePem_ = pem(keys_->certificate.get());
}

TestAuthority::~TestAuthority() = default;

TestIdentity TestAuthority::issueClient(const std::string& subjectCN, const TestIdentity* sameKeyAs) {
    return issue(subjectCN, false, "", sameKeyAs);
}

TestIdentity TestAuthority::issueServer(const std::string& subjectCN, bool subjectAltName) {
    return issue(subjectCN, true, subjectAltName ? "DNS:localhost,IP:127.0.0.1" : "", nullptr);
}

TestIdentity TestAuthority::issueServerFor(const std::string& subjectCN, const std::vector<std::string>& dnsNames) {
    std::string names;
    for (const auto& name : dnsNames) names += (names.empty() ? "DNS:" : ",DNS:") + name;
    return issue(subjectCN, true, names, nullptr);
}

TestIdentity TestAuthority::issue(const std::string& subjectCN, bool server, const std::string& serverNames,
                                  const TestIdentity* sameKeyAs) {
    Ptr<EVP_PKEY> key = sameKeyAs ? readKey(sameKeyAs->keyPem) : newKey();
    Ptr<X509> certificate = makeCertificate(subjectCN, keys_->certificate.get(), key.get(), serial_++);
    addExtension(certificate.get(), keys_->certificate.get(), NID_basic_constraints, "critical,CA:FALSE");
    addExtension(certificate.get(), keys_->certificate.get(), NID_authority_key_identifier, "keyid");
    if (server) {
        if (!serverNames.empty())
            addExtension(certificate.get(), keys_->certificate.get(), NID_subject_alt_name, serverNames.c_str());
        addExtension(certificate.get(), keys_->certificate.get(), NID_ext_key_usage, "serverAuth");
    } else {
        addExtension(certificate.get(), keys_->certificate.get(), NID_ext_key_usage, "clientAuth");
    }
    check(X509_sign(certificate.get(), keys_->key.get(), EVP_sha256()) > 0, "sign");
    TestIdentity identity;
    identity.subjectCN = subjectCN;
    identity.issuerCN = commonName_;
    identity.certificateDer = der(certificate.get());
    identity.certificatePem = pem(certificate.get());
    identity.keyPem = keyPem(key.get());
    identity.fingerprint = sha256Hex(identity.certificateDer);
    return identity;
}

std::string pkcs12(const TestIdentity& identity, const std::string& password) {
    Ptr<EVP_PKEY> key = readKey(identity.keyPem);
    Ptr<X509> certificate = readCertificate(identity.certificatePem);
    Ptr<PKCS12> file(PKCS12_create(password.c_str(), identity.subjectCN.c_str(), key.get(), certificate.get(), nullptr,
                                   0, 0, 0, 0, 0));
    check(file != nullptr, "PKCS12_create");
    unsigned char* bytes = nullptr;
    int length = i2d_PKCS12(file.get(), &bytes);
    check(length > 0, "PKCS12 DER");
    std::string result(reinterpret_cast<char*>(bytes), static_cast<std::size_t>(length));
    OPENSSL_free(bytes);
    return result;
}

std::string pkcs12(const TestIdentity& identity, const std::string& password, Pkcs12Form form, int iterations) {
    return pkcs12WithCertificates(identity, password, {}, form, iterations);
}

std::string pkcs12WithCertificates(const TestIdentity& identity, const std::string& password,
                                   const std::vector<std::string>& others, Pkcs12Form form, int iterations) {
    // RC2 is only in the legacy provider; the file is made in a library context holding it.
    std::unique_ptr<OSSL_LIB_CTX, void (*)(OSSL_LIB_CTX*)> library(OSSL_LIB_CTX_new(), OSSL_LIB_CTX_free);
    check(library != nullptr, "library context");
    OSSL_PROVIDER* defaults = OSSL_PROVIDER_load(library.get(), "default");
    OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(library.get(), "legacy");
    check(defaults != nullptr && legacy != nullptr, "providers");
    int keyNid = NID_aes_256_cbc;
    int certificateNid = NID_aes_256_cbc;
    const EVP_MD* mac = EVP_sha256();
    if (form == Pkcs12Form::legacyRc2) {
        keyNid = NID_pbe_WithSHA1And3_Key_TripleDES_CBC;
        certificateNid = NID_pbe_WithSHA1And40BitRC2_CBC;
        mac = EVP_sha1();
    } else if (form == Pkcs12Form::tripleDes) {
        keyNid = certificateNid = NID_pbe_WithSHA1And3_Key_TripleDES_CBC;
        mac = EVP_sha1();
    }
    Ptr<EVP_PKEY> key = readKey(identity.keyPem);
    Ptr<X509> certificate = readCertificate(identity.certificatePem);
    std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> chain(sk_X509_new_null(), [](STACK_OF(X509)* list) {
        sk_X509_pop_free(list, X509_free);
    });
    for (const std::string& der : others) {
        const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
        X509* other = d2i_X509(nullptr, &cursor, static_cast<long>(der.size()));
        check(other != nullptr && sk_X509_push(chain.get(), other) > 0, "extra certificate");
    }
    std::string result;
    {
        Ptr<PKCS12> file(PKCS12_create_ex(password.c_str(), identity.subjectCN.c_str(), key.get(), certificate.get(),
                                          others.empty() ? nullptr : chain.get(), keyNid, certificateNid, iterations, -1, 0, library.get(), nullptr));
        check(file != nullptr, "PKCS12_create_ex");
        check(PKCS12_set_mac(file.get(), password.c_str(), -1, nullptr, 0, iterations, mac) == 1, "PKCS12_set_mac");
        unsigned char* bytes = nullptr;
        const int length = i2d_PKCS12(file.get(), &bytes);
        check(length > 0, "PKCS12 DER");
        result.assign(reinterpret_cast<char*>(bytes), static_cast<std::size_t>(length));
        OPENSSL_free(bytes);
    }
    OSSL_PROVIDER_unload(legacy);
    OSSL_PROVIDER_unload(defaults);
    return result;
}

std::string withMacIterations(const std::string& pkcs12File, long iterations) {
    const auto* cursor = reinterpret_cast<const unsigned char*>(pkcs12File.data());
    Ptr<PKCS12> parsed(d2i_PKCS12(nullptr, &cursor, static_cast<long>(pkcs12File.size())));
    check(parsed != nullptr, "read PKCS12");
    const ASN1_INTEGER* claimed = nullptr;
    PKCS12_get0_mac(nullptr, nullptr, nullptr, &claimed, parsed.get());
    check(claimed != nullptr, "PKCS12 without a MAC");
    ASN1_INTEGER_set(const_cast<ASN1_INTEGER*>(claimed), iterations);
    unsigned char* bytes = nullptr;
    const int length = i2d_PKCS12(parsed.get(), &bytes);
    check(length > 0, "PKCS12 DER");
    std::string result(reinterpret_cast<char*>(bytes), static_cast<std::size_t>(length));
    OPENSSL_free(bytes);
    return result;
}

std::string sha256Hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    std::string hex;
    char pair[3];
    for (unsigned int i = 0; i < length; ++i) {
        std::snprintf(pair, sizeof pair, "%02x", digest[i]);
        hex += pair;
    }
    return hex;
}

}  // namespace vorrel::testing
