#include "core/base64.hpp"

#include "platform/crypto.hpp"

namespace vorrel::core {

namespace {

bool inAlphabet(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

}  // namespace

std::string encodeBase64(std::string_view bytes) { return platform::crypto::base64Encode(bytes); }

std::optional<std::string> decodeBase64(std::string_view text, std::size_t maxBytes) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
    for (std::size_t i = 0; i < text.size() - padding; ++i)
        if (!inAlphabet(text[i])) return std::nullopt;
    const std::size_t decodedSize = text.size() / 4 * 3 - padding;
    if (decodedSize > maxBytes) return std::nullopt;
    if (text.empty()) return std::string();
    std::optional<std::string> bytes = platform::crypto::base64Decode(text);
    if (!bytes || bytes->size() != decodedSize) return std::nullopt;
    // The last group may carry bits the padding should have left zero ("YR=="); such a text
    // is not the standard form of any bytes.
    if (padding > 0 && encodeBase64(std::string_view(*bytes).substr(bytes->size() - (3 - padding))) !=
                           text.substr(text.size() - 4))
        return std::nullopt;
    return bytes;
}

}  // namespace vorrel::core
