/*
 * Runs an HTTPS server on loopback that records which client certificate came with each GET
 * request. The constructor issues the server's identity from a new authority, sets up TLS,
 * registers one handler for every path, binds a port and then starts the listening thread. The
 * handler fills a Visit from the request and its TLS session, prepares the page, and stores the
 * visit in the optional log and the list, under the mutex that visits() also takes.
 */
#include "test_gateway/test_gateway.hpp"

#include <httplib.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <fstream>
#include <stdexcept>

#include "testing/pki.hpp"

namespace vorrel::test_gateway {

namespace {

using core::Json;

// The BIO reads the string in place, without a copy. The result belongs to the caller, who must
// free it; it is null when the text does not parse.
template <typename T>
T* readPem(const std::string& pem, T* (*reader)(BIO*, T**, pem_password_cb*, void*)) {
    BIO* text = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    T* value = reader(text, nullptr, nullptr, nullptr);
    BIO_free(text);
    return value;
}

// Empty when the name has no common name; the buffer leaves room for 255 bytes and the terminator,
// so a longer one is cut.
std::optional<std::string> commonName(const X509_NAME* name) {
    char buffer[256];
    const int length = X509_NAME_get_text_by_NID(const_cast<X509_NAME*>(name), NID_commonName, buffer, sizeof buffer);
    if (length < 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(length));
}

// What the client presented: the handshake is the one of the request's connection (a resumed
// session keeps the certificate of the handshake it resumes).
void describePeer(const SSL* ssl, Visit& visit) {
    if (ssl == nullptr) return;
    // This call takes a reference of its own, hence the X509_free at the end. A client without a
    // certificate leaves the three optional fields empty, which toJson writes as null.
    X509* peer = SSL_get1_peer_certificate(ssl);
    if (peer == nullptr) return;
    unsigned char* der = nullptr;
    // Given a null pointer, i2d_X509 allocates the buffer itself, so it is released with
    // OPENSSL_free.
    const int length = i2d_X509(peer, &der);
    if (length > 0) {
        visit.fingerprint = testing::sha256Hex(std::string(reinterpret_cast<char*>(der), static_cast<std::size_t>(length)));
        OPENSSL_free(der);
    }
    visit.subjectCN = commonName(X509_get_subject_name(peer));
    visit.issuerCN = commonName(X509_get_issuer_name(peer));
    X509_free(peer);
}

Json optional(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

std::string escapeHtml(const std::string& text) {
    std::string escaped;
    for (char c : text) {
        switch (c) {
            case '&': escaped += "&amp;"; break;
            case '<': escaped += "&lt;"; break;
            case '>': escaped += "&gt;"; break;
            case '"': escaped += "&quot;"; break;
            default: escaped.push_back(c);
        }
    }
    return escaped;
}

}  // namespace

Json Visit::toJson() const {
    return Json{{"host", host},
                {"path", path},
                {"fingerprint", optional(fingerprint)},
                {"subjectCN", optional(subjectCN)},
                {"issuerCN", optional(issuerCN)},
                {"remotePort", remotePort}};
}

TestGateway::TestGateway(const std::vector<std::string>& clientIssuersPem, std::optional<std::string> visitLog)
    : visitLog_(std::move(visitLog)) {
    testing::TestAuthority authority("Vorrel Test Gateway CA");
    caPem_ = authority.certificatePem();
    testing::writeFile(files_.path() / "ca.pem", caPem_);
    const testing::TestIdentity identity = authority.issueServerFor(kIdentityHost, {kIdentityHost, kIdentificationHost});

    // The callback runs inside the SSLServer constructor, while the locals it captures by
    // reference are alive. Returning false leaves the server invalid, which the is_valid() check
    // below turns into an exception.
    server_ = std::make_unique<httplib::SSLServer>([&](SSL_CTX& context) {
        X509* certificate = readPem<X509>(identity.certificatePem, PEM_read_bio_X509);
        EVP_PKEY* key = readPem<EVP_PKEY>(identity.keyPem, PEM_read_bio_PrivateKey);
        bool ok = certificate != nullptr && key != nullptr && SSL_CTX_set_min_proto_version(&context, TLS1_2_VERSION) == 1 &&
                  SSL_CTX_use_certificate(&context, certificate) == 1 && SSL_CTX_use_PrivateKey(&context, key) == 1 &&
                  SSL_CTX_check_private_key(&context) == 1;
        // The context holds its own references by now, and both calls accept null when parsing
        // failed.
        X509_free(certificate);
        EVP_PKEY_free(key);
        // Ask for a certificate, take whatever comes: the gateway records, the test judges.
        SSL_CTX_set_verify(&context, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
        STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
        for (const auto& pem : clientIssuersPem) {
            X509* issuer = readPem<X509>(pem, PEM_read_bio_X509);
            if (issuer == nullptr) {
                // One unreadable issuer fails the whole setup, even though the loop goes on to the
                // next.
                ok = false;
                continue;
            }
            // The list needs its own copy of the name because the issuer is freed next; the
            // context then takes over the list. Without issuers it stays empty and the request
            // names no authority.
            sk_X509_NAME_push(names, X509_NAME_dup(X509_get_subject_name(issuer)));
            X509_free(issuer);
        }
        SSL_CTX_set_client_CA_list(&context, names);
        // A browser resumes its earlier sessions; with peer verification on, OpenSSL refuses to
        // resume without a session context (and aborts the handshake).
        static constexpr unsigned char kSessionContext[] = "vorrel-test-gateway";
        ok = ok && SSL_CTX_set_session_id_context(&context, kSessionContext, sizeof kSessionContext - 1) == 1;
        return ok;
    });
    if (!server_->is_valid()) throw std::runtime_error("test gateway: TLS setup failed");
    server_->set_keep_alive_timeout(2);
    server_->set_tcp_nodelay(true);
    // The class matches newlines too, which a dot would not, so no decoded path escapes the
    // handler.
    server_->Get("[\\s\\S]*", [this](const httplib::Request& request, httplib::Response& response) {
        Visit visit;
        visit.host = request.get_header_value("Host");
        // "pasarela.clave.gob.es:443" becomes "pasarela.clave.gob.es", the form visitsTo()
        // compares with.
        if (const auto colon = visit.host.find(':'); colon != std::string::npos) visit.host.resize(colon);
        visit.path = request.path;
        visit.remotePort = request.remote_port;
        describePeer(request.ssl, visit);
        const std::string title = "Cl@ve " + visit.host + visit.path;
        // Never from a cache: a restored tab, like any other, asks the gateway again.
        response.set_header("Cache-Control", "no-store");
        // The path and the common name come from the client, so both are escaped before they enter
        // the markup.
        response.set_content("<!doctype html><html><head><title>" + escapeHtml(title) + "</title></head><body><p>" +
                                 escapeHtml(visit.subjectCN ? "Certificado: " + *visit.subjectCN : "Sin certificado") +
                                 "</p></body></html>",
                             "text/html; charset=utf-8");
        // Requests can be handled on several threads at once; one lock over both stores keeps log
        // lines whole and in the same order as visits_. The visit is recorded before the response
        // is sent, so a client that has its page can already be found in visits().
        std::lock_guard lock(mutex_);
        if (visitLog_) {
            std::ofstream log(*visitLog_, std::ios::app);
            log << visit.toJson().dump() << "\n";
        }
        visits_.push_back(std::move(visit));
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("test gateway: cannot bind 127.0.0.1");
    // The port is bound before the thread starts, so port_ is settled by then. The wait that
    // follows keeps the constructor from returning before the server runs, so the destructor's
    // stop() finds it running and the join can end.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TestGateway::~TestGateway() {
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

std::string TestGateway::caFile() const { return (files_.path() / "ca.pem").string(); }

std::string TestGateway::resolverRules() const {
    const std::string target = " 127.0.0.1:" + std::to_string(port_);
    return std::string("MAP ") + kIdentityHost + ":443" + target + ",MAP " + kIdentificationHost + ":443" + target;
}

std::string TestGateway::url(const std::string& host, const std::string& path) { return "https://" + host + path; }

std::vector<Visit> TestGateway::visits() const {
    std::lock_guard lock(mutex_);
    return visits_;
}

std::vector<Visit> TestGateway::visitsTo(const std::string& host, const std::string& path) const {
    std::vector<Visit> found;
    // visits() returns a copy taken under the lock, so moving elements out of it leaves the record
    // intact.
    for (auto& visit : visits())
        if (visit.host == host && visit.path == path) found.push_back(std::move(visit));
    return found;
}

}  // namespace vorrel::test_gateway
