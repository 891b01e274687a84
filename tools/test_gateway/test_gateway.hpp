#pragma once
// A loopback stand-in for the two Cl@ve gateways, for tests and the demo against a real browser.
//
// One HTTPS server on 127.0.0.1 (random port) in a background thread, with one certificate for
// both gateway hosts ("pasarela.clave.gob.es", "pasarela-ident.clave.gob.es") issued by a CA of
// its own. A browser reaches it through its resolver rules (resolverRules()) and trusts it once
// that CA is a trust anchor of the browser (caPem(), caFile()). Every handshake asks for a client
// certificate (TLS CertificateRequest naming the issuers given at construction, or no names), and
// any certificate or none is accepted, so that what the browser presented is recorded, not
// judged. Every request is answered with a small HTML page (its title names the host and path),
// never to be cached, so that a browser restoring a tab asks again, and recorded as a Visit. Safe to call from any thread while it runs; the destructor stops it.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "testing/temp_dir.hpp"

namespace httplib {
class SSLServer;
}

namespace vorrel::test_gateway {

inline constexpr const char* kIdentityHost = "pasarela.clave.gob.es";
inline constexpr const char* kIdentificationHost = "pasarela-ident.clave.gob.es";

// One request, with the certificate the client presented on its connection.
struct Visit {
    std::string host;  // the Host header without port ("" when absent)
    std::string path;
    std::optional<std::string> fingerprint;  // SHA-256 of the client certificate's DER, lowercase hex
    std::optional<std::string> subjectCN;
    std::optional<std::string> issuerCN;
    int remotePort = 0;
    // {"host","path","fingerprint","subjectCN","issuerCN","remotePort"}, null members when no
    // certificate was presented.
    core::Json toJson() const;
};

class TestGateway {
public:
    // `clientIssuersPem`: CA certificates (PEM) whose names the CertificateRequest carries.
    // `visitLog`: when given, each visit is also appended to it as one JSON line.
    explicit TestGateway(const std::vector<std::string>& clientIssuersPem = {},
                         std::optional<std::string> visitLog = std::nullopt);
    ~TestGateway();
    TestGateway(const TestGateway&) = delete;
    TestGateway& operator=(const TestGateway&) = delete;

    int port() const { return port_; }
    const std::string& caPem() const { return caPem_; }
    std::string caFile() const;  // a PEM file holding caPem()
    // "MAP pasarela.clave.gob.es:443 127.0.0.1:PORT,MAP pasarela-ident.clave.gob.es:443 127.0.0.1:PORT"
    std::string resolverRules() const;
    // "https://" + host + path: the address a browser is given (port 443, mapped to this server).
    static std::string url(const std::string& host, const std::string& path);

    std::vector<Visit> visits() const;
    // The visits of one host and path, in order.
    std::vector<Visit> visitsTo(const std::string& host, const std::string& path) const;

private:
    testing::TempDir files_;
    std::string caPem_;
    std::optional<std::string> visitLog_;
    std::unique_ptr<httplib::SSLServer> server_;
    std::thread thread_;
    int port_ = -1;
    mutable std::mutex mutex_;
    std::vector<Visit> visits_;
};

}  // namespace vorrel::test_gateway
