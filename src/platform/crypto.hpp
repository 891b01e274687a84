#pragma once
// SHA-256, random bytes, Base64 and the wiping of secrets, from the platform's own libraries
// (OpenSSL on Linux, CommonCrypto and the Security framework on macOS).

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vorrel::platform::crypto {

using Sha256 = std::array<unsigned char, 32>;

// FIPS 180-4 SHA-256. Fails with std::runtime_error when the digest is not available.
Sha256 sha256(std::string_view data);

// Bytes from the system's cryptographic random source. Fails with std::runtime_error.
void randomBytes(void* buffer, std::size_t size);

// Overwrites `size` bytes with zeros in a way the compiler may not leave out.
void wipe(void* buffer, std::size_t size);
// The bytes a block of the C heap (from malloc, calloc or realloc) holds, at least those asked
// for: what to wipe before the block is freed.
std::size_t heapBlockSize(void* block);

// Standard Base64 with padding and without line breaks.
std::string base64Encode(std::string_view bytes);
// Decodes a standard Base64 text whose length is a multiple of four and whose characters are
// all of the alphabet (the caller checks both) into `out`, which has room for
// text.size() / 4 * 3 bytes. The number of bytes decoded (padding excluded), or none when the
// platform cannot decode it.
std::optional<std::size_t> base64Decode(std::string_view text, char* out);

}  // namespace vorrel::platform::crypto
