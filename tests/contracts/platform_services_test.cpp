// The platform's text and digest services, the same cases on every platform: ICU and OpenSSL on
// Linux, Core Foundation and CommonCrypto on a Mac (where they run with the label macos). The
// folding and number rules are those of the profile mapping, which reaches them through
// chrome::normalized and chrome::profileNumber.

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "chrome/profile_mapping.hpp"
#include "platform/crypto.hpp"
#include "platform/text.hpp"

namespace vorrel::chrome {
namespace {

TEST(Normalized, FoldsCaseAndAccentsAndTrimsOnlyTheEnds) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"TRABAJO", "trabajo"},
        {"Trabajo", "trabajo"},
        {"trabajó", "trabajo"},
        {"TRABAJÓ", "trabajo"},
        {"Trabajo\u0301", "trabajo"},           // decomposed accent
        {"  Ñandú Pingüino \n", "nandu pinguino"},
        {"\t\r\n a  \t b \u00A0\u2028\u3000", "a  \t b"},  // inner whitespace stays as it is
        {"\nPerfil\n7\n", "perfil\n7"},
        {"İSTANBUL", "istanbul"},
        {"", ""},
        {" \n ", ""},
        {"Perfil 7", "perfil 7"},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(normalized(input), expected) << input;
}

TEST(ProfileNumber, WholeNameMustBeANumberOptionallyAfterPerfilOrProfile) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
        {"Perfil 7", 7},
        {"PROFILE 7", 7},
        {"  perfil   07 ", 7},
        {"7", 7},
        {"0", 0},
        {"Pérfil 3", 3},
        {"perfil\t12", 12},
        {"Perfil\u00A05", 5},                   // a no-break space separates like a space
        {"Profile\u2003 8", 8},
        {"9223372036854775807", kMax},
        {"Perfil 9223372036854775808", std::nullopt},  // beyond the signed 64-bit range
        {"99999999999999999999999", std::nullopt},
        {"Persona 1", std::nullopt},
        {"Perfil 7b", std::nullopt},
        {"Perfil", std::nullopt},
        {"Profile 1 2", std::nullopt},
        {"perfil\n7", std::nullopt},            // the only whitespace is a line break
        {"perfil \n7", std::nullopt},           // the last piece starts with the line break
        {"perfil\u20287", std::nullopt},
        {"Perfil7", std::nullopt},
        {"Perfil -1", std::nullopt},
        {"+7", std::nullopt},
        {"\u0663", std::nullopt},               // digits other than ASCII do not count
        {"Mi perfil 2", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(profileNumber(input), expected) << input;
}

}  // namespace
}  // namespace vorrel::chrome

namespace vorrel::platform {
namespace {

TEST(FinderOrder, CaseAndWidthIgnoredDigitsByValueAccentsStillOrdered) {
    const text::FinderOrder order;
    const std::vector<std::pair<std::string, std::string>> ascending = {
        {"Perfil 9", "Perfil 10"}, {"perfil 9", "Perfil 10"}, {"Perfil 9", "Perfil 010"}, {"alpha", "Beta"},
        {"Casa", "Cása"},          {"Cása", "Cbsa"},          {"", "a"},
        // Full-width letters sort with their ordinary forms.
        {"\uFF30\uFF45\uFF52\uFF46\uFF49\uFF4C 9", "Perfil 10"}, {"Perfil 10", "\uFF30erfil 11"},
    };
    for (const auto& [first, second] : ascending) {
        EXPECT_LT(order.compare(first, second), 0) << first << " < " << second;
        EXPECT_GT(order.compare(second, first), 0) << second << " > " << first;
    }
}

// Names that differ only in case or width are not equal: they get one fixed order, the same
// both ways round, and stay between the same neighbours.
TEST(FinderOrder, NamesEqualButForCaseOrWidthStillGetOneOrder) {
    const text::FinderOrder order;
    for (const auto& [one, other] : std::vector<std::pair<std::string, std::string>>{
             {"Trabajo", "TRABAJO"}, {"trabajo", "Trabajo"}, {"Perfil 1", "Perfil \uFF11"}, {"Perfil 1", "Perfil 01"}}) {
        const int forward = order.compare(one, other);
        EXPECT_NE(forward, 0) << one << " / " << other;
        EXPECT_EQ(order.compare(other, one), -forward) << one << " / " << other;
        for (const std::string& name : {one, other}) {
            EXPECT_LT(order.compare("A", name), 0) << name;
            EXPECT_GT(order.compare("Zz", name), 0) << name;
        }
        EXPECT_EQ(order.compare(one, one), 0) << one;
    }
    // Upper case first ("aaa" after "AAA" in Core Foundation's own words).
    EXPECT_LT(order.compare("AAA", "aaa"), 0);
    EXPECT_LT(order.compare("TRABAJO", "Trabajo"), 0);
    EXPECT_LT(order.compare("Trabajo", "trabajo"), 0);
}

TEST(TrimWhiteSpace, RemovesUnicodeWhiteSpaceAtTheEndsOnlyAndStopsAtBytesThatAreNoText) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"  ABC-123 \n", "ABC-123"},
        {"\u00A0\u3000code\u2028", "code"},
        {"a \t b", "a \t b"},
        {" \n\t ", ""},
        {"", ""},
        {" \xff ", "\xff"},           // the invalid byte ends the trimming on both sides
        {"\xc3 ", "\xc3"},            // a cut sequence is no white space
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(text::trimWhiteSpace(input), expected) << input;
}

// Names one file on a Mac volume share their key; names two files there do not.
TEST(VolumeNameKey, OneFileOnAMacVolumeIsOneKey) {
    const std::pair<const char*, const char*> same[] = {
        {"Ana", "ana"},
        {"Jos\u00e9", "Jose\u0301"},          // composed and decomposed
        {"JOS\u00c9", "jose\u0301"},          // and in another case
        {"Vorrel \u00b7 \u00c1lvaro.app", "vorrel \u00b7 A\u0301LVARO.APP"},
        {"\u0130", "i\u0307"},                // a dotted capital I
    };
    for (const auto& [left, right] : same)
        EXPECT_EQ(text::volumeNameKey(left), text::volumeNameKey(right)) << left << " / " << right;
    const std::pair<const char*, const char*> apart[] = {
        {"Jos\u00e9", "Jose"},                 // an accent is no case
        {"Ana", "Ana "},
        {"\uff21na", "Ana"},                   // compatibility forms stay apart
    };
    for (const auto& [left, right] : apart)
        EXPECT_NE(text::volumeNameKey(left), text::volumeNameKey(right)) << left << " / " << right;
}

TEST(Utf8, OnlyWellFormedTextIsValid) {
    for (const std::string& valid : std::vector<std::string>{"", "plain", "ñandú", "\xf0\x9f\x98\x80", std::string("nul\0inside", 11)})
        EXPECT_TRUE(text::isValidUtf8(valid)) << valid;
    for (const std::string& invalid : std::vector<std::string>{"\xff", "\xc3", "\xc0\x80", "\xe0\x80\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80",
                                      "a\x80" "b"})
        EXPECT_FALSE(text::isValidUtf8(invalid)) << invalid;
}

TEST(Sha256, GivesTheStandardDigests) {
    const auto hex = [](const crypto::Sha256& digest) {
        std::string text;
        for (unsigned char byte : digest) {
            text.push_back("0123456789abcdef"[byte >> 4]);
            text.push_back("0123456789abcdef"[byte & 15]);
        }
        return text;
    };
    EXPECT_EQ(hex(crypto::sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(hex(crypto::sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(hex(crypto::sha256(std::string(1'000'000, 'a'))),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Wipe, LeavesOnlyZeros) {
    std::string secret = "pass phrase";
    crypto::wipe(secret.data(), secret.size());
    EXPECT_EQ(secret, std::string(11, '\0'));
}

}  // namespace
}  // namespace vorrel::platform
