#include "core/base64.hpp"

#include "platform/crypto.hpp"

namespace vorrel::core {

namespace {

bool inAlphabet(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

}  // namespace

std::string encodeBase64(std::string_view bytes) { return platform::crypto::base64Encode(bytes); }

namespace {

// Decodes into any buffer of bytes with resize and data (a string, a Secret).
template <class Bytes>
std::optional<Bytes> decode(std::string_view text, std::size_t maxBytes) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
    for (std::size_t i = 0; i < text.size() - padding; ++i)
        if (!inAlphabet(text[i])) return std::nullopt;
    const std::size_t decodedSize = text.size() / 4 * 3 - padding;
    if (decodedSize > maxBytes) return std::nullopt;
    Bytes bytes;
    if (text.empty()) return bytes;
    bytes.resize(text.size() / 4 * 3);
    const std::optional<std::size_t> decoded = platform::crypto::base64Decode(text, bytes.data());
    if (decoded != decodedSize) return std::nullopt;
    bytes.resize(decodedSize);
    // The last group may carry bits the padding should have left zero ("YR=="); such a text
    // is not the standard form of any bytes.
    if (padding > 0 && encodeBase64(std::string_view(bytes.data() + bytes.size() - (3 - padding), 3 - padding)) !=
                           text.substr(text.size() - 4))
        return std::nullopt;
    return bytes;
}

}  // namespace

std::optional<std::string> decodeBase64(std::string_view text, std::size_t maxBytes) {
    return decode<std::string>(text, maxBytes);
}

std::optional<Secret> decodeBase64Secret(std::string_view text, std::size_t maxBytes) {
    return decode<Secret>(text, maxBytes);
}

}  // namespace vorrel::core
