#pragma once
// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks) through OpenSSL.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/secret.hpp"

namespace vorrel::core {

std::string encodeBase64(std::string_view bytes);

// The bytes of a text in exactly the standard form: groups of four characters of the
// alphabet, padding only at the end. Anything else (white space, line breaks, a missing or
// misplaced "=") gives none, and so does a text that would decode to more than `maxBytes`,
// which is checked before anything is decoded.
std::optional<std::string> decodeBase64(std::string_view text, std::size_t maxBytes = SIZE_MAX);
// The same, decoded straight into a Secret (for a PKCS#12 file).
std::optional<Secret> decodeBase64Secret(std::string_view text, std::size_t maxBytes = SIZE_MAX);

}  // namespace vorrel::core
