#include "core/base64.hpp"

#include <openssl/evp.h>

namespace vorrel::core {

namespace {

bool inAlphabet(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

}  // namespace

std::string encodeBase64(std::string_view bytes) {
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                       reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    text.resize(static_cast<std::size_t>(length));
    return text;
}

std::optional<std::string> decodeBase64(std::string_view text, std::size_t maxBytes) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
    for (std::size_t i = 0; i < text.size() - padding; ++i)
        if (!inAlphabet(text[i])) return std::nullopt;
    const std::size_t decodedSize = text.size() / 4 * 3 - padding;
    if (decodedSize > maxBytes) return std::nullopt;
    if (text.empty()) return std::string();
    // EVP_DecodeBlock skips surrounding white space and reports padding as zero bytes; the
    // checks above leave it only well-formed text, and the padding is cut off here.
    std::string bytes(text.size() / 4 * 3, '\0');
    const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                       reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (length < 0 || static_cast<std::size_t>(length) != bytes.size()) return std::nullopt;
    bytes.resize(decodedSize);
    // The last group may carry bits the padding should have left zero ("YR=="); such a text
    // is not the standard form of any bytes.
    if (padding > 0 && encodeBase64(std::string_view(bytes).substr(bytes.size() - (3 - padding))) !=
                           text.substr(text.size() - 4))
        return std::nullopt;
    return bytes;
}

}  // namespace vorrel::core
