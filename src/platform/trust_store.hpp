#pragma once
#include <optional>
#include <string>

namespace vorrel::platform {

// Called before the TLS library's first use in the process: the library reads no configuration
// file of its own (OPENSSL_CONF and the like), whose settings could lower the connections'
// policy or add trust anchors. Idempotent.
void keepTlsLibraryUnconfigured();

// Where the HTTPS client finds the system's trust anchors: a hashed certificate directory
// (CURLOPT_CAPATH), or none when libcurl's own default already is the system store. The
// directory is the one the TLS library was built with; the environment (SSL_CERT_DIR) names none.
std::optional<std::string> systemCertificateDirectory();

// Whether the HTTPS client hands each new TLS context to hardenTlsContext (libcurl's
// CURLOPT_SSL_CTX_FUNCTION): where the TLS library could log the connection's secrets or accept a
// server's common name as its host. Not where the system's TLS does neither by itself.
bool tlsContextNeedsHardening();
// Prepares the TLS library's context of a connection to `host` (a name, or an address, bracketed
// for IPv6): no TLS key log, the host checked against the certificate's subjectAltName only, and
// the policy floor set in code: TLS 1.2 or later, security level 2 (keys of 112 bits of strength
// or more, no SHA-1 signatures), forward-secret key exchanges only. False when the host or the
// policy cannot be set, which fails the connection.
bool hardenTlsContext(void* context, const std::string& host);

}  // namespace vorrel::platform
