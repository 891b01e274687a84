#include "core/json_syntax.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "core/json.hpp"

namespace vorrel::core {
namespace {

// The check must refuse exactly what the parser refuses: a text it lets through that the parser
// then refuses gets the parser's error, quoting the text; one it refuses that the parser reads
// is a bundle lost.
bool parserAccepts(const std::string& text) { return Json::accept(text); }

TEST(JsonSyntax, RefusesExactlyWhatTheParserRefuses) {
    const std::string cases[] = {
        "{}", "[]", " {\"a\" : [1, -0, 0.5, 1e5, 2E-3, 3e+7, true, false, null, \"\"]} ", "\"text\"", "7", "-0",
        "\xEF\xBB\xBF{}", "\xEF\xBB{}", "{\"\\u00e9\\uD83D\\uDE00\\\"\\\\\\/\\b\\f\\n\\r\\t\":1}",
        "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\"",
        // malformed
        "", "  ", "{", "}", "[1,]", "{\"a\":1,}", "{\"a\" 1}", "{a:1}", "{} x", "[] []", "01", "1.", ".5", "1e", "1e+",
        "+1", "-", "--1", "tru", "nul", "truex", "\"open", "\"bad \\x escape\"", "\"\\u12\"", "\"\\uD83D\"",
        "\"\\uDE00\"", "\"\\uD83Dx\"", "\"\\uD83D\\u0041\"", "\"tab\there\"", "\"line\nbreak\"",
        "\"\xC0\x80\"", "\"\xC1\xBF\"", "\"\xE0\x80\xAF\"", "\"\xED\xA0\x80\"", "\"\xF4\x90\x80\x80\"", "\"\xF5\x80\x80\x80\"",
        "\"\xC3\"", "\"\xE2\x82\"", "\"\x80\"", "\"\xFF\"", "[1 2]", "{\"a\":}", "[,1]", "/* */ {}", "{}//",
        std::string("{\"a\":\"\0\"}", 9), std::string("{}\0", 3), std::string("{}\0 x", 5), std::string("[1\0]", 4),
        // numbers beyond a double are refused; those below it read as zero
        "1e308", "1.8e308", "-2e308", "1e400", "0.000001e314", "1000e306", "1e-400", "-0.0000e-500", "1e999999999999", "1.7976931348623157e308",
        "1.7976931348623159e308", "179769313486231570000000000000000000000000000000000000e254", "0.00179769313486232e311",
        "-17976931348623158e292",
        std::string(400, '9'),
    };
    for (const std::string& text : cases)
        EXPECT_EQ(!jsonSyntaxError(text).has_value(), parserAccepts(text)) << text;
}

// Random damage to a bundle-like document (bytes replaced, dropped, doubled) is judged as the
// parser judges it, case after case.
TEST(JsonSyntax, AgreesWithTheParserOnDamagedDocuments) {
    const std::string document =
        "{\"id\":\"c1\",\"password\":\"p\\u00e9ss \\\"q\\\" \xE2\x82\xAC\",\"n\":[-1.5e3,0,true,null],\"o\":{}}";
    const std::string alphabet = "{}[]\",:\\u0123456789abcdefE+-. \t\n\x01\xC3\xA9\xED\xF4\x80";
    std::mt19937 random(31);
    int refused = 0;
    for (int round = 0; round < 20000; ++round) {
        std::string text = document;
        for (int edits = 1 + static_cast<int>(random() % 3); edits > 0 && !text.empty(); --edits) {
            const std::size_t at = random() % text.size();
            switch (random() % 3) {
                case 0: text[at] = alphabet[random() % alphabet.size()]; break;
                case 1: text.erase(at, 1); break;
                default: text.insert(at, 1, text[at]); break;
            }
        }
        const bool accepted = !jsonSyntaxError(text).has_value();
        refused += accepted ? 0 : 1;
        ASSERT_EQ(accepted, parserAccepts(text)) << text;
    }
    EXPECT_GT(refused, 10000);
}

}  // namespace
}  // namespace vorrel::core
