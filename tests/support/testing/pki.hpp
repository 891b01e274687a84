#pragma once
// Certificates, keys and PKCS#12 files made with OpenSSL for tests, the test panel and the
// demo. Keys are P-256, quick to generate.

#include <memory>
#include <string>
#include <vector>

struct x509_st;  // OpenSSL's X509

namespace vorrel::testing {

struct TestIdentity {
    std::string subjectCN;
    std::string issuerCN;
    std::string certificateDer;
    std::string certificatePem;
    std::string keyPem;  // PKCS#8, unencrypted
    std::string fingerprint;  // SHA-256 of the DER, lowercase hex
};

class TestAuthority {
public:
    explicit TestAuthority(const std::string& commonName);
    ~TestAuthority();
    TestAuthority(const TestAuthority&) = delete;
    TestAuthority& operator=(const TestAuthority&) = delete;

    const std::string& commonName() const { return commonName_; }
    const std::string& certificatePem() const { return certificatePem_; }

    // A client certificate. `sameKeyAs` reuses another identity's key (a shared key).
    TestIdentity issueClient(const std::string& subjectCN, const TestIdentity* sameKeyAs = nullptr);
    // A TLS server certificate for the loopback names ("localhost", 127.0.0.1); without
    // `subjectAltName`, the certificate names its host by its common name alone.
    TestIdentity issueServer(const std::string& subjectCN = "localhost", bool subjectAltName = true);
    // A TLS server certificate for the given DNS names (subjectAltName), such as the hosts a
    // browser reaches on loopback through its resolver rules.
    TestIdentity issueServerFor(const std::string& subjectCN, const std::vector<std::string>& dnsNames);

private:
    TestIdentity issue(const std::string& subjectCN, bool server, const std::string& serverNames,
                       const TestIdentity* sameKeyAs);

    std::string commonName_;
    std::string certificatePem_;
    struct Keys;
    std::unique_ptr<Keys> keys_;
    long serial_ = 1;
};

// A PKCS#12 file holding the identity's certificate and key, encrypted with `password`.
std::string pkcs12(const TestIdentity& identity, const std::string& password);

// The forms PKCS#12 files come in: OpenSSL 3's default (AES-256-CBC under PBKDF2, SHA-256 MAC);
// the legacy form of OpenSSL before 3, Windows, browsers and Java (`openssl pkcs12 -legacy`:
// certificates under RC2-40, the key under 3DES, SHA-1 MAC); 3DES throughout with a SHA-1 MAC.
enum class Pkcs12Form { openssl3, legacyRc2, tripleDes };
// `iterations`: of every key derivation and of the MAC.
std::string pkcs12(const TestIdentity& identity, const std::string& password, Pkcs12Form form,
                   int iterations = 2048);

// The same with the certificates `others` (DER) beside the identity's, as a chain is carried.
std::string pkcs12WithCertificates(const TestIdentity& identity, const std::string& password,
                                   const std::vector<std::string>& others, Pkcs12Form form = Pkcs12Form::openssl3,
                                   int iterations = 2048);

// The same PKCS#12 file with its MAC claiming `iterations` key-derivation rounds (a file whose
// check would take minutes when the claim is believed).
std::string withMacIterations(const std::string& pkcs12File, long iterations);

// Adds the X.509v3 extension `nid` with its text form `value` (OpenSSL's configuration syntax)
// to `certificate`, issued by `issuer`.
void addExtension(x509_st* certificate, x509_st* issuer, int nid, const char* value);

// Lowercase hex SHA-256, for checks independent of the agent's own code.
std::string sha256Hex(const std::string& bytes);

}  // namespace vorrel::testing
