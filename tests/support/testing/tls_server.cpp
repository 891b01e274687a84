#include "testing/tls_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "testing/pki.hpp"

namespace vorrel::testing {

namespace {

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("TLS server: ") + what);
}

EVP_PKEY* newKey(TlsServerOptions::Key kind) {
    EVP_PKEY* key = kind == TlsServerOptions::Key::rsa1024   ? EVP_RSA_gen(1024)
                    : kind == TlsServerOptions::Key::rsa2048 ? EVP_RSA_gen(2048)
                                                             : EVP_EC_gen("P-256");
    check(key != nullptr, "key generation");
    return key;
}

X509* newCertificate(const char* commonName, EVP_PKEY* key, long serial) {
    X509* certificate = X509_new();
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), serial);
    X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 86400);
    X509_set_pubkey(certificate, key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(certificate), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
    return certificate;
}

std::string pemOf(X509* certificate) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, certificate);
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    std::string text(data, static_cast<std::size_t>(length));
    BIO_free(bio);
    return text;
}

int selectProtocol(SSL* ssl, const unsigned char** out, unsigned char* outLength, const unsigned char* in,
                   unsigned int inLength, void*) {
    auto* self = static_cast<std::pair<TlsServerOptions*, std::vector<std::string>*>*>(SSL_get_app_data(ssl));
    std::vector<std::string> offered;
    for (unsigned int i = 0; i < inLength && i + 1 + in[i] <= inLength; i += 1u + in[i])
        offered.emplace_back(reinterpret_cast<const char*>(in + i + 1), in[i]);
    *self->second = offered;
    for (const std::string& wanted : self->first->alpn) {
        for (unsigned int i = 0; i < inLength && i + 1 + in[i] <= inLength; i += 1u + in[i]) {
            if (std::string(reinterpret_cast<const char*>(in + i + 1), in[i]) == wanted) {
                *out = in + i + 1;
                *outLength = in[i];
                return SSL_TLSEXT_ERR_OK;
            }
        }
    }
    return SSL_TLSEXT_ERR_NOACK;
}

}  // namespace

TlsServer::TlsServer(TlsServerOptions options) : options_(std::move(options)) {
    EVP_PKEY* caKey = newKey(TlsServerOptions::Key::p256);
    X509* ca = newCertificate("Hostile Test CA", caKey, 1);
    X509_set_issuer_name(ca, X509_get_subject_name(ca));
    addExtension(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
    addExtension(ca, ca, NID_subject_key_identifier, "hash");
    check(X509_sign(ca, caKey, EVP_sha256()) > 0, "CA signature");
    caPem_ = pemOf(ca);
    writeFile(directory_.path() / "ca.pem", caPem_);

    EVP_PKEY* key = newKey(options_.key);
    X509* certificate = newCertificate("localhost", key, 2);
    X509_set_issuer_name(certificate, X509_get_subject_name(ca));
    addExtension(certificate, ca, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(certificate, ca, NID_authority_key_identifier, "keyid");
    addExtension(certificate, ca, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    addExtension(certificate, ca, NID_ext_key_usage, "serverAuth");
    check(X509_sign(certificate, caKey, options_.sha1Signature ? EVP_sha1() : EVP_sha256()) > 0, "signature");

    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    check(context != nullptr, "context");
    context_ = context;
    // The server speaks whatever the test asks for; only the client's floor is under test.
    SSL_CTX_set_security_level(context, 0);
    SSL_CTX_set_min_proto_version(context, 0);
    if (options_.maxVersion != 0) SSL_CTX_set_max_proto_version(context, options_.maxVersion);
    check(SSL_CTX_set_cipher_list(context, options_.ciphers.empty() ? "DEFAULT:@SECLEVEL=0" : options_.ciphers.c_str()) == 1,
          "ciphers");
    check(SSL_CTX_use_certificate(context, certificate) == 1 && SSL_CTX_use_PrivateKey(context, key) == 1, "identity");
    if (!options_.alpn.empty()) SSL_CTX_set_alpn_select_cb(context, selectProtocol, nullptr);
    X509_free(certificate);
    X509_free(ca);
    EVP_PKEY_free(key);
    EVP_PKEY_free(caKey);

    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    check(listener_ >= 0 && ::fcntl(listener_, F_SETFD, FD_CLOEXEC) == 0, "socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    check(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(listener_, 16) == 0,
          "listen");
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    check(::pipe(stopPipe_) == 0 && ::fcntl(stopPipe_[0], F_SETFD, FD_CLOEXEC) == 0 &&
              ::fcntl(stopPipe_[1], F_SETFD, FD_CLOEXEC) == 0,
          "pipe");
    thread_ = std::thread([this] { serve(); });
}

TlsServer::~TlsServer() {
    if (::write(stopPipe_[1], "x", 1) != 1) ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(stopPipe_[0]);
    ::close(stopPipe_[1]);
    ::close(listener_);
    SSL_CTX_free(static_cast<SSL_CTX*>(context_));
}

std::string TlsServer::url(const std::string& host) const { return "https://" + host + ":" + std::to_string(port_); }

std::string TlsServer::caFile() const { return (directory_.path() / "ca.pem").string(); }

std::vector<std::vector<std::string>> TlsServer::offeredProtocols() const {
    std::lock_guard lock(mutex_);
    return offered_;
}

std::string TlsServer::selectedProtocol() const {
    std::lock_guard lock(mutex_);
    return selected_;
}

std::string TlsServer::received() const {
    std::lock_guard lock(mutex_);
    return received_;
}

void TlsServer::serve() {
    for (;;) {
        pollfd waits[2] = {{listener_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
        if (::poll(waits, 2, -1) < 0) continue;
        if (waits[1].revents != 0) return;
        const int socket = ::accept(listener_, nullptr, nullptr);
        if (socket < 0) continue;
        ++connections_;
        handle(socket);
        ::close(socket);
    }
}

// One connection at a time: the handshake, then requests read until the client is done with
// the connection (or a second passes without a byte), each answered with 200 "{}".
void TlsServer::handle(int socket) {
    timeval timeout{1, 0};
    ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(context_));
    std::vector<std::string> offered;
    std::pair<TlsServerOptions*, std::vector<std::string>*> self{&options_, &offered};
    SSL_set_app_data(ssl, &self);
    SSL_set_fd(ssl, socket);
    const bool shaken = SSL_accept(ssl) == 1;
    {
        std::lock_guard lock(mutex_);
        offered_.push_back(offered);
        if (shaken) {
            const unsigned char* protocol = nullptr;
            unsigned int length = 0;
            SSL_get0_alpn_selected(ssl, &protocol, &length);
            selected_.assign(reinterpret_cast<const char*>(protocol), protocol == nullptr ? 0 : length);
        }
    }
    if (shaken) {
        ++handshakes_;
        std::string pending;
        char buffer[4096];
        for (;;) {
            const int n = SSL_read(ssl, buffer, sizeof buffer);
            if (n <= 0) break;
            pending.append(buffer, static_cast<std::size_t>(n));
            {
                std::lock_guard lock(mutex_);
                received_.append(buffer, static_cast<std::size_t>(n));
            }
            // A request of HTTP/1.1 without a body (a GET) ends with its blank line.
            for (std::size_t end; (end = pending.find("\r\n\r\n")) != std::string::npos;) {
                pending.erase(0, end + 4);
                static const std::string answer =
                    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
                SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
            }
        }
        SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ERR_clear_error();
}

}  // namespace vorrel::testing
