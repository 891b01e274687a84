#include "core/ascii.hpp"

namespace vorrel::core {

std::string lowerCaseAscii(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

std::string replacingControlCharacters(std::string_view text, std::string_view replacement) {
    std::string clean;
    clean.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        const bool c1 = c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                        static_cast<unsigned char>(text[i + 1]) <= 0x9F;
        if (c < 0x20 || c == 0x7F || c1) {
            clean += replacement;
            if (c1) ++i;
        } else {
            clean += text[i];
        }
    }
    return clean;
}

std::string encodeHex(std::string_view bytes) {
    // Spelled out by hand: every certificate a keychain listing reads is digested and named so,
    // and formatting each byte with printf cost more than the digest itself.
    static constexpr char kHexDigits[] = "0123456789abcdef";
    std::string text(2 * bytes.size(), '0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto byte = static_cast<unsigned char>(bytes[i]);
        text[2 * i] = kHexDigits[byte >> 4];
        text[2 * i + 1] = kHexDigits[byte & 0x0f];
    }
    return text;
}

}  // namespace vorrel::core
