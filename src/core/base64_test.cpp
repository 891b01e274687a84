#include "core/base64.hpp"

#include <gtest/gtest.h>

namespace vorrel::core {
namespace {

TEST(Base64, OnlyTheStandardFormDecodes) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"", std::string()},
        {"YQ==", std::string("a")},
        {"YWI=", std::string("ab")},
        {"YWJj", std::string("abc")},
        {"AP8=", std::string("\0\xff", 2)},
        {"YQ", std::nullopt},
        {"YQ=", std::nullopt},
        {"Y===", std::nullopt},
        {"====", std::nullopt},
        {"YQ==YWJj", std::nullopt},
        {"YW Jj", std::nullopt},
        {" YWJj", std::nullopt},
        {"YWJj\n", std::nullopt},
        {"YW-j", std::nullopt},
        {"YW_j", std::nullopt},
        {"YR==", std::nullopt},
        {"YWJ=", std::nullopt},
        {"AAAAYR==", std::nullopt},
    };
    for (const auto& [text, bytes] : cases) {
        EXPECT_EQ(decodeBase64(text), bytes) << "'" << text << "'";
        // The same rules when the bytes go straight into a Secret.
        const std::optional<Secret> secret = decodeBase64Secret(text);
        EXPECT_EQ(secret.has_value(), bytes.has_value()) << "'" << text << "'";
        if (secret && bytes) {
            EXPECT_EQ(secret->view(), *bytes) << "'" << text << "'";
        }
    }
}

TEST(Base64, RoundTripsAndBoundsTheDecodedSize) {
    std::string all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
    for (std::size_t size : {0u, 1u, 2u, 3u, 4u, 255u, 256u})
        EXPECT_EQ(decodeBase64(encodeBase64(all.substr(0, size))), all.substr(0, size));
    EXPECT_EQ(decodeBase64("YWJj", 3), std::string("abc"));
    EXPECT_EQ(decodeBase64("YWJj", 2), std::nullopt);
    EXPECT_EQ(decodeBase64("YWI=", 2), std::string("ab"));
}

}  // namespace
}  // namespace vorrel::core
