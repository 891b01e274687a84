/*
 * Checks and writes UUID text position by position: the checker takes either letter case and does
 * not look at the version digit, so it accepts whatever the generator writes.
 */
#include "core/uuid.hpp"

#include <cctype>
#include <cstdio>

#include "platform/crypto.hpp"

namespace vorrel::core {

bool isUuid(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
    }
    return true;
}

std::string newUuid() {
    unsigned char bytes[16];
    platform::crypto::randomBytes(bytes, sizeof bytes);
    // Version and variant go over random bits: a random 0xff becomes 0x4f in byte 6 and 0xbf in
    // byte 8.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
    char text[37];
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", bytes[0],
                  bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10],
                  bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
    return text;
}

}  // namespace vorrel::core
