#pragma once
// The panel client of a real agent process: HTTPS through libcurl.
//
// One curl handle lives as long as the object, so the requests of one process share the TLS
// connection to the panel. Each call is otherwise independent: no retry, no token cache.
//
// Contract of call() (see Client): URL = server + path by concatenation. The path must be a
// plain URL path ("/" and RFC 3986 path characters, "%" only before two hex digits; no query,
// no fragment); any other path fails with "connection_error" before anything is sent.
// Nothing comes from the environment: no proxy (https_proxy, ALL_PROXY …) and no TLS key log
// (SSLKEYLOGFILE). The panel's host must be named in its certificate's subjectAltName; a
// common name alone is not accepted.
// TLS is always fully verified, against `caFile` when it is not empty, against the system
// store otherwise: OpenSSL's hashed certificate directory as OpenSSL was built (never one that
// SSL_CERT_DIR names), whose certificates are read only as the verification asks for them. The
// TLS library's configuration file (OPENSSL_CONF) is not read; the floor is TLS 1.2, security
// level 2 and forward-secret key exchanges, set in code. HTTP/1.1 only. The request is bounded by
// min(requestTimeout, requestWait) and fails with "connection_error" when that runs out, on any
// transport or TLS failure and for every status but 200 and 401; an answer larger than
// answerLimit(path) or of more than kMaxAnswerValues values fails with "answer_too_large".
// Redirects are followed
// to https only and only within the host and port the request was made to: a redirect to
// anywhere else fails with "connection_error" before any connection is made there.
//
// Single-threaded use: one call at a time per object.

#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "panel/client.hpp"

namespace vorrel::panel {

// Largest answer body kept in memory, that of "/plan" (10,000 entries take some 4 MiB); each
// endpoint has its own limit (answerLimit), and a larger answer fails the call.
inline constexpr std::size_t kMaxResponseBytes = 8u * 1024u * 1024u;
// Most JSON values (objects, lists, strings, numbers …) an answer may hold: a 10,000-entry plan
// holds under 100,000. Checked on the bytes before they are parsed, so that an answer of
// millions of tiny values never becomes millions of parsed ones.
inline constexpr std::size_t kMaxAnswerValues = 250'000;
// Largest answer of every endpoint but the plan: an identity bundle's PKCS#12 is at most 256 KiB,
// some 350 KB in Base64. The agent barely reads the answers of the other endpoints, but a panel
// may well say more in them than it must, and a valid answer is never refused for that.
inline constexpr std::size_t kMaxAnswerBytes = 1024u * 1024u;
// Largest answer of the endpoint at `path`: kMaxResponseBytes for the plan, kMaxAnswerBytes for
// every other.
std::size_t answerLimit(const std::string& path);
// Redirects followed before the call fails.
inline constexpr long kMaxRedirects = 20;
// libcurl's buffers for what a request receives and what it sends. A panel answer of the
// periodic pass (the plan of a few assignments, a report's answer) fits in the first; larger
// answers come in pieces of that size. The second is the least libcurl accepts; the request's
// line, headers and a small body go out through it.
inline constexpr long kReceiveBufferBytes = 4 * 1024;
inline constexpr long kSendBufferBytes = 16 * 1024;

class CurlClient : public Client {
public:
    // `server`: the panel base URL (https, no trailing slash). `caFile`: a PEM file of trust
    // anchors, or empty for the system store.
    CurlClient(std::string server, std::string caFile, const core::Limits& limits);
    ~CurlClient() override;
    CurlClient(const CurlClient&) = delete;
    CurlClient& operator=(const CurlClient&) = delete;

    std::string request(const std::string& path, const std::optional<std::string>& token,
                        const std::optional<Json>& body) override;
    // The answer's bytes, received into the Secret directly; checked as request() checks them.
    core::Secret receiveSecret(const std::string& path, const std::optional<std::string>& token) override;

    const std::string& server() const { return server_; }

private:
    // The checked body of a 200 answer.
    core::Secret perform(const std::string& path, const std::optional<std::string>& token,
                         const std::optional<Json>& body);

    std::string server_;
    std::string caFile_;
    core::Limits limits_;
    void* handle_;  // CURL*, kept for connection reuse
    // The panel's host and port, as the first well-formed request URL names them: a path
    // appended to the base URL never changes them.
    std::optional<std::pair<std::string, std::string>> origin_;
    // The request URLs found well-formed so far (a URL's check depends on nothing but its text):
    // a pass asks for the same few URLs again and again, and each check parses the whole URL.
    std::set<std::string, std::less<>> wellFormed_;
};

// True when `path` may be appended to the base URL as it is: begins with "/" and holds only
// RFC 3986 path characters, with "%" only as the start of a "%XX" escape.
bool isUrlPath(const std::string& path);

}  // namespace vorrel::panel
