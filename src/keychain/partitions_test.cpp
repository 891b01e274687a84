/*
 * Pins down the hex and property-list handling of partition descriptions, from single digits up to
 * whole dictionaries. The tables pair an input with its result or failure code, and the helpers
 * build descriptions of a chosen size or list length, so that each limit is tried on both sides.
 * Results of addingPartition are decoded again before they are compared, which makes the checks
 * independent of the XML layout except in the test that looks at the written text itself.
 */
#include "keychain/partitions.hpp"

#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "core/plist.hpp"

namespace vorrel::keychain {
namespace {

// The cast to unsigned char is required: toupper is undefined for negative values, which a plain
// char can hold.
std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// The description of `value` as XML, padded with white space before the closing tag to
// exactly `bytes` bytes when asked (to reach the length limits with a valid list).
std::string description(const core::Json& value, std::size_t bytes = 0) {
    // `bytes` counts XML bytes, and the hex text is twice as long: 32768 gives 65536 characters,
    // exactly the limit, and 32769 gives 65538.
    std::string xml = core::plistXml(value);
    if (bytes > 0) {
        const std::size_t close = xml.rfind("</plist>");
        // Must come before the subtraction below, which is unsigned and would wrap to a huge
        // padding length.
        if (bytes < xml.size()) throw std::logic_error("padding target too small");
        xml.insert(close, std::string(bytes - xml.size(), ' '));
    }
    return encodeHex(xml);
}

// Counts from zero, so numbered(99) ends with "teamid:T98" and any non-empty list contains
// "teamid:T0".
std::vector<std::string> numbered(int count) {
    std::vector<std::string> partitions;
    for (int i = 0; i < count; ++i) partitions.push_back("teamid:T" + std::to_string(i));
    return partitions;
}

// Turns success and both kinds of failure into one string that a table can hold. Decoding happens
// inside the try, so a result that cannot be read back is reported as a failure too. `decoded` is
// written only on success.
std::string outcome(const std::function<std::string()>& call, core::Json* decoded = nullptr) {
    try {
        const std::string result = call();
        if (result.find_first_of("ABCDEF") != std::string::npos) return "upper-case output";
        if (decoded != nullptr) *decoded = core::parsePlist(decodeHex(result));
        return "ok";
    } catch (const core::AgentError& error) {
        return error.wireCode();
    } catch (const core::PlistError&) {
        return "property-list error";
    }
}

// A case without `bytes` is one that must be refused.
TEST(DecodeHex, ReadsPairsOfHexDigitsWithinTheLimits) {
    struct Case {
        std::string text;
        std::optional<std::string> bytes;
    };
    // 65538 is even, so only the size limit can refuse it, while 65537 is odd as well. A blank, a
    // sign or "0x" is accepted by number parsers such as strtol, but here both characters of a
    // pair must be hex digits. Strings holding a zero byte are given an explicit length, as they
    // would otherwise end there.
    const std::vector<Case> cases = {
        {"00ff7f", std::string("\x00\xff\x7f", 3)},
        {"AbCdEF", std::string("\xab\xcd\xef")},
        {std::string(65536, 'a'), std::string(32768, '\xaa')},
        {"", std::nullopt},
        {"abc", std::nullopt},
        {std::string(65537, 'a'), std::nullopt},
        {std::string(65538, 'a'), std::nullopt},
        {"zz", std::nullopt},
        {"0g", std::nullopt},
        {" 1", std::nullopt},
        {"+1", std::nullopt},
        {"0x", std::nullopt},
        {"ab:cd", std::nullopt},
        {std::string("a\0", 2), std::nullopt},
    };
    for (const Case& testCase : cases) {
        // Shows at most 16 characters and the length, so that a failure in a 65536-character case
        // stays readable.
        const std::string shown = testCase.text.substr(0, 16) + " (" + std::to_string(testCase.text.size()) + ")";
        if (testCase.bytes) {
            EXPECT_EQ(decodeHex(testCase.text), *testCase.bytes) << shown;
            continue;
        }
        try {
            decodeHex(testCase.text);
            // Reached only when nothing was thrown; without it a wrongly accepted text would pass
            // unnoticed.
            ADD_FAILURE() << shown << " decoded";
        } catch (const core::AgentError& error) {
            EXPECT_EQ(error.wireCode(), "authorization_error") << shown;
        }
    }
}

TEST(EncodeHex, WritesEachByteAsTwoLowerCaseDigits) {
    // Covers a leading zero digit, an embedded zero byte, and bytes above 7f, which are negative
    // where char is signed.
    EXPECT_EQ(encodeHex(std::string("\x00\x0f\xa0\xff", 4)), "000fa0ff");
    // Not symmetrical with decodeHex, which refuses the empty text.
    EXPECT_EQ(encodeHex(""), "");
}

TEST(AddingPartition, KeepsTheListAndTheDictionaryAndAddsOnce) {
    const core::Json existing = {{"Partitions", {"cdhash:existing", "apple-tool:"}}, {"other", "keep"}};
    const std::vector<std::string> appended = {"cdhash:existing", "apple-tool:", "teamid:test"};
    struct Case {
        const char* name;
        std::string description;
        std::string partition;
        std::string expected;  // "ok" or the failure
        std::vector<std::string> partitions;
    };
    // The limit of 99 applies to the list as read, before anything is added: 99 entries may grow
    // to 100, but 100 are refused even if the partition is already among them. A root that is no
    // dictionary is treated as an empty one and so fails for lack of "Partitions".
    const std::vector<Case> cases = {
        {"appended after the existing ones", description(existing), "teamid:test", "ok", appended},
        {"already listed: unchanged", description(existing), "apple-tool:", "ok", {"cdhash:existing", "apple-tool:"}},
        {"added twice in a row: once", addingPartition(description(existing), "teamid:test"), "teamid:test", "ok", appended},
        {"upper-case description read alike", upper(description(existing)), "teamid:test", "ok", appended},
        {"99 entries accept one more", description({{"Partitions", numbered(99)}}), "teamid:new", "ok",
         [] { auto list = numbered(99); list.push_back("teamid:new"); return list; }()},
        {"100 entries refused", description({{"Partitions", numbered(100)}}), "teamid:new", "authorization_error", {}},
        {"100 entries refused even when listed", description({{"Partitions", numbered(100)}}), "teamid:T0",
         "authorization_error", {}},
        {"65,536 characters decode", description({{"Partitions", {"a:"}}}, 32768), "teamid:new", "ok", {"a:", "teamid:new"}},
        {"65,538 characters refused", description({{"Partitions", {"a:"}}}, 32769), "teamid:new", "authorization_error", {}},
        {"the byte 00 is no property list", "00", "teamid:test", "property-list error", {}},
        {"odd length", "abc", "teamid:test", "authorization_error", {}},
        {"empty", "", "teamid:test", "authorization_error", {}},
        {"no Partitions", description({{"other", "keep"}}), "teamid:test", "authorization_error", {}},
        {"Partitions not a list", description({{"Partitions", "teamid:x"}}), "teamid:test", "authorization_error", {}},
        {"Partitions empty", description({{"Partitions", core::Json::array()}}), "teamid:test", "authorization_error", {}},
        {"Partitions holding a number", description({{"Partitions", {"a:", 5}}}), "teamid:test", "authorization_error", {}},
        {"root not a dictionary", description(core::Json::array({"teamid:x"})), "teamid:test", "authorization_error", {}},
    };
    for (const Case& testCase : cases) {
        core::Json decoded;
        const std::string result =
            outcome([&] { return addingPartition(testCase.description, testCase.partition); }, &decoded);
        // Stops the test on a mismatch, since `decoded` holds nothing useful unless the outcome
        // was the expected one.
        ASSERT_EQ(result, testCase.expected) << testCase.name;
        if (result != "ok") continue;
        EXPECT_EQ(decoded["Partitions"], core::Json(testCase.partitions)) << testCase.name;
        // Only some descriptions carry the additional key, so the input is decoded to see whether
        // it has to be found in the output.
        if (testCase.description.size() > 2 && decodeHex(testCase.description).find("other") != std::string::npos) {
            EXPECT_EQ(decoded["other"], "keep") << testCase.name;
        }
    }
}

// The description's other keys come back with their own types, not as what a JSON value can
// hold: a date stays a date, data stays data, a real a real.
TEST(AddingPartition, KeepsEveryOtherKeyWithItsType) {
    // Written by hand because a core::Json value could not express the difference between a date,
    // data and a string.
    const std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\"><dict>"
        "<key>Created</key><date>2024-03-01T10:20:30Z</date>"
        "<key>Blob</key><data>AAEC</data>"
        "<key>Ratio</key><real>0.5</real>"
        "<key>Count</key><integer>7</integer>"
        "<key>Partitions</key><array><string>apple-tool:</string></array>"
        "</dict></plist>\n";
    const std::string written = decodeHex(addingPartition(encodeHex(xml), "teamid:test"));
    // The input has no white space between these elements but the output is expected with line
    // breaks and tabs, since the list is written out anew. The data and the real are matched only
    // by their beginning, leaving their exact formatting open.
    for (const char* kept : {"<key>Created</key>\n\t<date>2024-03-01T10:20:30Z</date>", "<key>Blob</key>\n\t<data>",
                             "<real>0.5", "<integer>7</integer>", "<string>apple-tool:</string>",
                             "<string>teamid:test</string>"})
        EXPECT_NE(written.find(kept), std::string::npos) << kept << " in\n" << written;
    // Compares the data by parsed value, as its text may be laid out differently after writing.
    EXPECT_EQ(core::parsePlist(written)["Blob"], core::parsePlist(xml)["Blob"]);
}

// Comparing the whole dictionary also proves that no other key was added.
TEST(PartitionDescription, HoldsOnlyTheListInOrder) {
    const core::Json decoded = core::parsePlist(decodeHex(partitionDescription({"cdhash:0a", "teamid:EQHXZ8M8AV"})));
    EXPECT_EQ(decoded, (core::Json{{"Partitions", {"cdhash:0a", "teamid:EQHXZ8M8AV"}}}));
}

}  // namespace
}  // namespace vorrel::keychain
