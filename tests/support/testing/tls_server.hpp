#pragma once
// A small TLS server of the tests' own, whose policy is whatever the test asks for: old protocol
// versions, ciphers without forward secrecy, weak keys and signatures, HTTP/2 offered through
// ALPN. It runs on 127.0.0.1 in a thread of its own, with a certificate for "localhost" and
// 127.0.0.1 from a CA made at start, and answers each request it reads on HTTP/1.1 with 200 "{}".
// It records every connection, what each client offered through ALPN and what it received.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/temp_dir.hpp"

namespace vorrel::testing {

struct TlsServerOptions {
    enum class Key { p256, rsa1024, rsa2048 };  // RSA key exchange needs an RSA key
    Key key = Key::p256;              // the server certificate's key
    bool sha1Signature = false;       // the server certificate signed with SHA-1 (else SHA-256)
    int maxVersion = 0;               // highest protocol version spoken (TLS1_VERSION …); 0: OpenSSL's
    std::string ciphers;              // TLS 1.2 and older cipher list; empty: OpenSSL's at level 0
    std::vector<std::string> alpn;    // protocols selected when offered, in this preference
};

class TlsServer {
public:
    explicit TlsServer(TlsServerOptions options = {});
    ~TlsServer();
    TlsServer(const TlsServer&) = delete;
    TlsServer& operator=(const TlsServer&) = delete;

    // "https://127.0.0.1:PORT"; `host` replaces 127.0.0.1.
    std::string url(const std::string& host = "127.0.0.1") const;
    // The CA's PEM file and text.
    std::string caFile() const;
    const std::string& caPem() const { return caPem_; }

    int connections() const { return connections_.load(); }  // TCP connections accepted
    int handshakes() const { return handshakes_.load(); }    // TLS handshakes completed
    // The ALPN protocols each client offered, one list per handshake, in its order.
    std::vector<std::vector<std::string>> offeredProtocols() const;
    // The protocol selected on the last handshake; empty without ALPN.
    std::string selectedProtocol() const;
    // Every byte received after the handshakes, all connections together.
    std::string received() const;

private:
    void serve();
    void handle(int socket);

    TlsServerOptions options_;
    TempDir directory_;
    std::string caPem_;
    void* context_ = nullptr;  // SSL_CTX*
    int listener_ = -1;
    int port_ = 0;
    int stopPipe_[2] = {-1, -1};
    std::atomic<int> connections_{0};
    std::atomic<int> handshakes_{0};
    mutable std::mutex mutex_;
    std::vector<std::vector<std::string>> offered_;
    std::string selected_;
    std::string received_;
    std::thread thread_;
};

}  // namespace vorrel::testing
