#include "keychain/pkcs12_work.hpp"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>

#include <memory>

#include <functional>

#include "testing/pki.hpp"

namespace vorrel::keychain {
namespace {

struct Material {
    testing::TestAuthority authority{"Work CA"};
    testing::TestIdentity identity = authority.issueClient("Holder");
};

Material& material() {
    static Material made;
    return made;
}

std::string der(PKCS12* file) {
    unsigned char* bytes = nullptr;
    const int length = i2d_PKCS12(file, &bytes);
    std::string encoded(reinterpret_cast<char*>(bytes), static_cast<std::size_t>(length));
    OPENSSL_free(bytes);
    return encoded;
}

// A file made by OpenSSL with the given iteration counts (key, certificates, MAC); -1 leaves
// the certificates unencrypted.
std::string made(int keyIterations, int certificateNid, int macIterations) {
    const testing::TestIdentity& identity = material().identity;
    BIO* keyText = BIO_new_mem_buf(identity.keyPem.data(), static_cast<int>(identity.keyPem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(keyText, nullptr, nullptr, nullptr);
    BIO_free(keyText);
    BIO* certificateText = BIO_new_mem_buf(identity.certificatePem.data(), static_cast<int>(identity.certificatePem.size()));
    X509* certificate = PEM_read_bio_X509(certificateText, nullptr, nullptr, nullptr);
    BIO_free(certificateText);
    PKCS12* file = PKCS12_create("frase", "holder", key, certificate, nullptr, 0, certificateNid, keyIterations,
                                 macIterations, 0);
    std::string bytes = der(file);
    PKCS12_free(file);
    X509_free(certificate);
    EVP_PKEY_free(key);
    return bytes;
}

// The file with its MAC claiming `iterations` (the MAC itself no longer matches; the claim is
// what costs the time).
std::string withMacIterations(const std::string& file, long iterations) {
    const auto* cursor = reinterpret_cast<const unsigned char*>(file.data());
    PKCS12* parsed = d2i_PKCS12(nullptr, &cursor, static_cast<long>(file.size()));
    const ASN1_INTEGER* count = nullptr;
    PKCS12_get0_mac(nullptr, nullptr, nullptr, &count, parsed);
    ASN1_INTEGER_set(const_cast<ASN1_INTEGER*>(count), iterations);
    std::string bytes = der(parsed);
    PKCS12_free(parsed);
    return bytes;
}

// A file as some writers make it: the key bag inside a part encrypted with RC2-40 (the legacy
// cipher), whose key derivation asks for `keyIterations`.
std::string keyInsideRc2(int keyIterations) {
    std::unique_ptr<OSSL_LIB_CTX, void (*)(OSSL_LIB_CTX*)> library(OSSL_LIB_CTX_new(), OSSL_LIB_CTX_free);
    OSSL_PROVIDER* defaults = OSSL_PROVIDER_load(library.get(), "default");
    OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(library.get(), "legacy");
    const testing::TestIdentity& identity = material().identity;
    BIO* keyText = BIO_new_mem_buf(identity.keyPem.data(), static_cast<int>(identity.keyPem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(keyText, nullptr, nullptr, nullptr);
    BIO_free(keyText);
    STACK_OF(PKCS12_SAFEBAG)* bags = nullptr;
    PKCS12_add_key_ex(&bags, key, 0, keyIterations, NID_pbe_WithSHA1And3_Key_TripleDES_CBC, "frase", library.get(),
                      nullptr);
    STACK_OF(PKCS7)* safes = nullptr;
    PKCS12_add_safe_ex(&safes, bags, NID_pbe_WithSHA1And40BitRC2_CBC, 1, "frase", library.get(), nullptr);
    PKCS12* file = PKCS12_add_safes_ex(safes, 0, library.get(), nullptr);
    PKCS12_set_mac(file, "frase", -1, nullptr, 0, 1, EVP_sha1());
    std::string bytes = der(file);
    PKCS12_free(file);
    sk_PKCS7_pop_free(safes, PKCS7_free);
    sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
    EVP_PKEY_free(key);
    OSSL_PROVIDER_unload(legacy);
    OSSL_PROVIDER_unload(defaults);
    return bytes;
}

TEST(Pkcs12Work, BoundsTheIterationsOfTheMacAndOfEveryKeyDerivation) {
    struct Case {
        const char* name;
        std::function<std::string()> file;
        bool accepted;
    };
    const Case cases[] = {
        {"an ordinary file", [] { return testing::pkcs12(material().identity, "frase"); }, true},
        {"a file without encrypted certificates", [] { return made(2048, -1, 2048); }, true},
        {"the MAC at the limit", [] { return withMacIterations(made(1, -1, 2), kMaxPkcs12Iterations - 1); }, true},
        {"the MAC over the limit", [] { return withMacIterations(made(1, -1, 2), kMaxPkcs12Iterations + 1); }, false},
        {"the MAC at 2^31-1", [] { return withMacIterations(made(2048, 0, 2048), 0x7fffffff); }, false},
        {"the MAC at zero iterations", [] { return withMacIterations(made(1, -1, 2), 0); }, false},
        // The key bag alone asks for more than the whole budget (the MAC is valid).
        {"the key derivation over the limit", [] { return made(static_cast<int>(kMaxPkcs12Iterations) + 1, -1, 1); },
         false},
        // Each is within the limit, together they are not: key, certificates and MAC, 1.5 million each.
        {"the sum over the limit", [] { return withMacIterations(made(1'500'000, 0, 2), 1'500'000); }, false},
        {"an OpenSSL 3 file", [] { return testing::pkcs12(material().identity, "frase", testing::Pkcs12Form::openssl3); }, true},
        {"a legacy file", [] { return testing::pkcs12(material().identity, "frase", testing::Pkcs12Form::legacyRc2); }, true},
        {"a 3DES file", [] { return testing::pkcs12(material().identity, "frase", testing::Pkcs12Form::tripleDes); }, true},
        {"a key inside an RC2 part, within the limit", [] { return keyInsideRc2(2048); }, true},
        // The key bag is only seen once the legacy cipher has opened its part.
        {"a key inside an RC2 part, over the limit",
         [] { return keyInsideRc2(static_cast<int>(kMaxPkcs12Iterations) + 1); }, false},
        {"bytes that are no PKCS#12 file", [] { return std::string("not a file"); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(pkcs12WorkWithinLimits(c.file(), "frase"), c.accepted);
    }
}

}  // namespace
}  // namespace vorrel::keychain
