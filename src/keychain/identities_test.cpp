/*
 * Checks fingerprints and identity listings against OpenSSL's results and an in-memory keychain.
 * The plain digest tests need no keychain; the fixture's tests fill the fake one and compare the
 * full listing with the digest set, also for certificates that can't be read and listings that
 * fail. The authority and Alice's identity are made once for the suite and only read by the tests,
 * while each test gets its own Mac and keychain.
 */
#include "keychain/identities.hpp"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "core/errors.hpp"
#include "testing/pki.hpp"
#include "testing/test_context.hpp"

namespace vorrel::keychain {
namespace {

// Made with `openssl req -x509`; its digest was taken with
// `openssl x509 -outform DER | sha256sum`.
constexpr const char* kFixturePem = R"(-----BEGIN CERTIFICATE-----
MIIBvzCCAWWgAwIBAgIUISTj+UjmxxRdK7AeLLG43Q/q33QwCgYIKoZIzj0EAwIw
NTEcMBoGA1UEAwwTRml4dHVyZSBGaW5nZXJwcmludDEVMBMGA1UECgwMVm9ycmVs
IFRlc3RzMB4XDTI2MTIyMjAxMjEwMFoXDTM2MTIxOTAxMjEwMFowNTEcMBoGA1UE
AwwTRml4dHVyZSBGaW5nZXJwcmludDEVMBMGA1UECgwMVm9ycmVsIFRlc3RzMFkw
EwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEnelLjvjX7d7q1b+t/AvYahHj5XIaTIG1
TIxkGOV6tSgSkZK6Wt8yrLdM617I4ggTSOQE9a9d3XlcSTFTeN4VsKNTMFEwHQYD
VR0OBBYEFNPjOKeuRGFz9i38zRpu17FmzgVpMB8GA1UdIwQYMBaAFNPjOKeuRGFz
9i38zRpu17FmzgVpMA8GA1UdEwEB/wQFMAMBAf8wCgYIKoZIzj0EAwIDSAAwRQIg
XA5K2Dgm5fksACJ+Knh7ihmWEnYqTaZL3c4P5kbGwGUCIQCp9IAQsGS4WGGb/Lsc
nj+T+rn+DgAHJT4+DHIlnZT6rg==
-----END CERTIFICATE-----
)";
constexpr const char* kFixtureDigest = "a36de6a2b7fb99bfb9d222463e93b6f801c54169e48a14f01ca121ad5ea0fc36";

// Subject "O = Vorrel Tests, OU = No Common Name".
constexpr const char* kNoCommonNamePem = R"(-----BEGIN CERTIFICATE-----
MIIBtjCCAVugAwIBAgIUN7CoLMwbTdXMJwsdjgsEgrSyQq4wCgYIKoZIzj0EAwIw
MDEVMBMGA1UECgwMVm9ycmVsIFRlc3RzMRcwFQYDVQQLDA5ObyBDb21tb24gTmFt
ZTAeFw0yNjEyMjIwMTIxMzFaFw0zNjEyMTkwMTIxMzFaMDAxFTATBgNVBAoMDFZv
cnJlbCBUZXN0czEXMBUGA1UECwwOTm8gQ29tbW9uIE5hbWUwWTATBgcqhkjOPQIB
BggqhkjOPQMBBwNCAAT1VKZqEIixte384w2fVeo+w9qfQT6ABQIxZNcDGXV7Cw7u
YA5G9xbMSg7M0j4mpNXRZdOgewd23+6KbfQ8+4Jso1MwUTAdBgNVHQ4EFgQUbhV2
cLwDlZ4EKvR6WAsmtKG3gMIwHwYDVR0jBBgwFoAUbhV2cLwDlZ4EKvR6WAsmtKG3
gMIwDwYDVR0TAQH/BAUwAwEB/zAKBggqhkjOPQQDAgNJADBGAiEA/+TcR5asxPi4
+3gaQXOSVuZsYFJ55gYD+m7iekbaHnECIQD9msmEYuAe4PmfVxyBFTEc+6/d0dmJ
VOfRztSOPoymUQ==
-----END CERTIFICATE-----
)";

// Decodes the PEM text and encodes it again as DER, the form the digests are taken of. The
// certificate object is independent of the BIO, which can therefore be freed before the encoding.
std::string derOf(const char* pem) {
    // A length of -1 makes OpenSSL take the text up to its terminating zero.
    BIO* bio = BIO_new_mem_buf(pem, -1);
    X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    unsigned char* bytes = nullptr;
    // Because bytes is null, i2d_X509 allocates the buffer itself and points bytes at it. The
    // string has to copy it before OPENSSL_free gives it back.
    const int length = i2d_X509(certificate, &bytes);
    std::string der(reinterpret_cast<char*>(bytes), static_cast<std::size_t>(length));
    OPENSSL_free(bytes);
    X509_free(certificate);
    return der;
}

std::string fixtureDer() { return derOf(kFixturePem); }

std::string upper(std::string text) {
    // toupper is defined only for values an unsigned char can hold (and EOF), so a negative char
    // must be converted first.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

TEST(Fingerprint, IsTheSha256OfTheBytesInLowercaseHex) {
    EXPECT_EQ(sha(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // The explicit length keeps the zero bytes. Built from the bare literal, the string would end
    // at the leading zero and be empty.
    const std::string binary("\x00\x0f\xf0\xff", 4);
    EXPECT_EQ(sha(binary), testing::sha256Hex(binary));
    // Digests are kept per run: asking again, or for text that differs only after a zero byte
    // or in its last byte, still gives each text its own digest.
    EXPECT_EQ(sha("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    const std::string longer("\x00\x0f\xf0\xff\x00", 5);
    EXPECT_EQ(sha(longer), testing::sha256Hex(longer));
    EXPECT_EQ(sha("abd"), testing::sha256Hex("abd"));
    // Digests 1100 different texts, "0" to "1099", and then asks for an earlier one again, so that
    // results dropped or mixed up between calls would show.
    for (int i = 0; i < 1100; ++i) ASSERT_EQ(sha(std::to_string(i)), testing::sha256Hex(std::to_string(i)));
    EXPECT_EQ(sha(binary), testing::sha256Hex(binary));
}

TEST(Fingerprint, OfACertificateIsTheDigestOpenSslGivesForItsDer) {
    const std::string fingerprint = sha(fixtureDer());
    EXPECT_EQ(fingerprint, kFixtureDigest);
    // Fingerprints are compared as exact strings, so the same digest in upper case has to count as
    // a different one.
    EXPECT_NE(fingerprint, upper(kFixtureDigest));
}

class IdentitiesTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The authority comes first because it issues Alice's certificate.
        authority = new testing::TestAuthority("Inventory CA");
        alice = new testing::TestIdentity(authority->issueClient("Alice Example"));
    }
    static void TearDownTestSuite() {
        delete alice;
        delete authority;
    }
    testing::TestMac mac;
    // Members are initialized in the order they are declared, so mac has to stay above this
    // reference into it.
    platform::fake::MemoryKeychain& keychain = mac.memoryKeychain();
    static inline testing::TestAuthority* authority = nullptr;
    static inline testing::TestIdentity* alice = nullptr;
};

TEST_F(IdentitiesTest, AKeychainWithoutIdentitiesGivesAnEmptyList) {
    EXPECT_TRUE(identities(mac.context()).empty());
    // A certificate without a private key is no identity and must not turn up in the listing.
    keychain.addPlainCertificate(alice->certificateDer);
    EXPECT_TRUE(identities(mac.context()).empty());
}

TEST_F(IdentitiesTest, AFailedQueryIsAKeychainError) {
    keychain.addIdentity(alice->certificateDer, "key");
    // The "item not found" status is left out on purpose of this list: it means an empty listing,
    // not a failure.
    for (int status : {-25295, platform::kStatusParam, platform::kStatusInteractionNotAllowed, platform::kStatusAuthFailed}) {
        keychain.listingStatus = status;
        try {
            identities(mac.context());
            // ADD_FAILURE records the failure without leaving the loop, so the remaining statuses
            // are still tried.
            ADD_FAILURE() << "listing with status " << status << " succeeded";
        } catch (const core::AgentError& error) {
            EXPECT_EQ(error.wireCode(), "keychain_error");
        }
    }
}

TEST_F(IdentitiesTest, ListsEveryReadableIdentityInKeychainOrder) {
    // Five items go in and three come out: the identity whose certificate is broken and the plain
    // certificate drop out, while Alice's second copy stays as an entry of its own.
    const std::string first = keychain.addIdentity(alice->certificateDer, "alice key");
    const std::string unreadable = keychain.addIdentity(fixtureDer(), "fixture key");
    keychain.breakCertificate(unreadable);
    const std::string nameless = derOf(kNoCommonNamePem);
    keychain.addIdentity(nameless, "nameless key");
    keychain.addPlainCertificate(fixtureDer());
    const std::string copy = keychain.addIdentity(alice->certificateDer, "second keychain key");

    const auto listed = identities(mac.context());
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0].certificate.id, first);
    EXPECT_EQ(listed[0].fingerprint, alice->fingerprint);
    EXPECT_EQ(listed[0].commonName, "Alice Example");
    // A certificate without a common name is listed, with an empty name.
    EXPECT_EQ(listed[1].fingerprint, testing::sha256Hex(nameless));
    EXPECT_EQ(listed[1].commonName, "");
    // A byte-identical certificate is kept, with its own handle.
    EXPECT_EQ(listed[2].certificate.id, copy);
    EXPECT_EQ(listed[2].fingerprint, alice->fingerprint);
    EXPECT_EQ(listed[2].identity.id, copy);

    // The digests alone: the same identities, the unreadable one left out, duplicates once.
    core::PassReads reads;
    // Three listed identities give two digests, since Alice's certificate occurs twice and a set
    // holds it once.
    const std::set<std::string> expected{alice->fingerprint, testing::sha256Hex(nameless)};
    EXPECT_EQ(fingerprints(mac.context(), reads), expected);
    // A later listing of the same pass gives the keychain's state then, not the first one.
    EXPECT_EQ(fingerprints(mac.context(), reads), expected);
    // Both copies have to be broken; with one still readable, Alice's digest would stay in the
    // result. Her digest is also still in reads by now, which must not be enough to report it.
    keychain.breakCertificate(first);
    keychain.breakCertificate(copy);
    EXPECT_EQ(fingerprints(mac.context(), reads), (std::set<std::string>{testing::sha256Hex(nameless)}));
}

TEST_F(IdentitiesTest, FingerprintsFailLikeTheListing) {
    core::PassReads reads;
    // With nothing in the keychain the result is an empty set. The same call has to throw once the
    // listing itself fails, so that callers can tell "none" from "unknown".
    EXPECT_TRUE(fingerprints(mac.context(), reads).empty());
    keychain.addIdentity(alice->certificateDer, "key");
    keychain.listingStatus = platform::kStatusParam;
    try {
        (void)fingerprints(mac.context(), reads);
        ADD_FAILURE() << "a failed listing gave fingerprints";
    } catch (const core::AgentError& error) {
        EXPECT_EQ(error.wireCode(), "keychain_error");
    }
}

}  // namespace
}  // namespace vorrel::keychain
