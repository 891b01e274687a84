#pragma once
#include <optional>
#include <string>

namespace vorrel::platform {

// Where the HTTPS client finds the system's trust anchors: a hashed certificate directory
// (CURLOPT_CAPATH), or none when libcurl's own default already is the system store.
std::optional<std::string> systemCertificateDirectory();

}  // namespace vorrel::platform
