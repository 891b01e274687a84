/*
 * Feeds Bundle::parse with JSON texts and checks what it keeps: well-formed members with their
 * escapes undone, members of the wrong kind as none, the size limit at its edge, and text the
 * parser refuses.
 */
#include "panel/bundle.hpp"

#include <gtest/gtest.h>

#include "core/base64.hpp"
#include "core/json.hpp"

namespace vorrel::panel {
namespace {

using core::Json;

// Keeps none apart from an empty Secret, so a comparison cannot mistake a missing member for an
// empty one.
std::optional<std::string> text(const std::optional<core::Secret>& secret) {
    if (!secret) return std::nullopt;
    return std::string(secret->view());
}

TEST(BundleTest, ReadsEveryMemberAndDecodesTheFile) {
    // The explicit length keeps the zero bytes; without it the string would end after two bytes.
    // The 17 includes the literal's own terminator.
    const std::string file("\x30\x82\x00\x01pkcs12\0bytes", 17);
    const Json answer = {{"id", "c-1"},          {"fingerprint", std::string(64, 'a')}, {"subjectCN", "Ana Pérez"},
                         {"issuerCN", "Issuer"}, {"p12", core::encodeBase64(file)},     {"password", "frase \"ñ\"\\ \u0001"},
                         {"extra", {{"nested", Json::array({1, 2.5, nullptr})}}}};
    const Bundle bundle = Bundle::parse(core::serialize(answer));
    EXPECT_EQ(bundle.id, "c-1");
    EXPECT_EQ(bundle.fingerprint, std::string(64, 'a'));
    EXPECT_EQ(bundle.subjectCN, "Ana Pérez");
    EXPECT_EQ(bundle.issuerCN, "Issuer");
    // Escapes in the text are the parser's to undo: quotes, backslash, a control character.
    EXPECT_EQ(text(bundle.password), "frase \"ñ\"\\ \u0001");
    EXPECT_EQ(text(bundle.pkcs12), file);
    // \u escapes, surrogate pairs included, read as any JSON reader reads them.
    EXPECT_EQ(text(Bundle::parse(R"({"password":"\u00f1\ud83d\ude00"})").password), "ñ😀");
}

TEST(BundleTest, MembersMissingOrOfAnotherTypeAreNone) {
    const std::string p12 = core::encodeBase64("file");
    // The two flags say whether a member must be present. An empty string counts as present, and
    // one unusable member does not affect the other: a numeric pass phrase still leaves the file
    // readable.
    const struct {
        const char* name;
        std::string answer;
        bool password;
        bool pkcs12;
    } cases[] = {
        {"both", R"({"password":"x","p12":")" + p12 + R"("})", true, true},
        {"empty pass phrase and file", R"({"password":"","p12":""})", true, true},
        {"numeric pass phrase", R"({"password":5,"p12":")" + p12 + R"("})", false, true},
        {"file as a list", R"({"password":"x","p12":[")" + p12 + R"("]})", true, false},
        {"file with a line break", R"({"password":"x","p12":"Zmls\nZQ=="})", true, false},
        {"file not in the standard alphabet", R"({"password":"x","p12":"ab-_"})", true, false},
        {"a list at the top", R"(["x"])", false, false},
    };
    for (const auto& c : cases) {
        const Bundle bundle = Bundle::parse(c.answer);
        EXPECT_EQ(bundle.password.has_value(), c.password) << c.name;
        EXPECT_EQ(bundle.pkcs12.has_value(), c.pkcs12) << c.name;
        EXPECT_FALSE(bundle.id || bundle.fingerprint || bundle.subjectCN || bundle.issuerCN) << c.name;
    }
}

TEST(BundleTest, TheFileMayHoldAtMostTheLimitOnceDecoded) {
    const auto withFile = [](std::size_t size) {
        return Bundle::parse(core::serialize(Json{{"p12", core::encodeBase64(std::string(size, 'x'))}}));
    };
    // The limit itself is accepted, 262144 bytes, and 262145 gives none. The limit counts decoded
    // bytes, as the Base64 text is about a third longer.
    EXPECT_EQ(withFile(kMaxPkcs12Bytes).pkcs12->size(), kMaxPkcs12Bytes);
    EXPECT_FALSE(withFile(kMaxPkcs12Bytes + 1).pkcs12);
}

TEST(BundleTest, TextThatIsNotJsonFailsAsTheParserDoes) {
    // The last three are well formed and fail all the same: a lone string, a number beyond the
    // range of a double, and 600 nested lists.
    for (const std::string& answer : std::vector<std::string>{"", "{", R"({"password":"x")", R"({"password":"x"} trailing)", "\"text\"", "[1e400]",
                                     std::string(600, '[') + std::string(600, ']')})
        EXPECT_THROW(Bundle::parse(answer), Json::parse_error) << answer.substr(0, 40);
}

}  // namespace
}  // namespace vorrel::panel
