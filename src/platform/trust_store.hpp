#pragma once
#include <optional>
#include <string>

namespace vorrel::platform {

// Where the HTTPS client finds the system's trust anchors: a hashed certificate directory
// (CURLOPT_CAPATH), or none when libcurl's own default already is the system store.
std::optional<std::string> systemCertificateDirectory();

// Whether the HTTPS client hands each new TLS context to hardenTlsContext (libcurl's
// CURLOPT_SSL_CTX_FUNCTION): where the TLS library could log the connection's secrets or accept a
// server's common name as its host. Not where the system's TLS does neither by itself.
bool tlsContextNeedsHardening();
// Prepares the TLS library's context of a connection to `host` (a name, or an address, bracketed
// for IPv6): no TLS key log, and the host checked against the certificate's subjectAltName only.
// False when the host cannot be set, which fails the connection.
bool hardenTlsContext(void* context, const std::string& host);

}  // namespace vorrel::platform
