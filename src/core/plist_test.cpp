#include "core/plist.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace vorrel::core {
namespace {

TEST(Plist, XmlRoundTripKeepsEveryKindOfValue) {
    const Json value = {{"Label", "es.vorrel.certificates"},
                        {"ProgramArguments", {"/a b/vorrel-certificates", "sync"}},
                        {"RunAtLoad", true},
                        {"StartInterval", 10},
                        {"Escaped", "<&> \"quoted\" · ñ"},
                        {"Data", Json::binary({0, 1, 255})}};
    const std::string xml = plistXml(value);
    EXPECT_NE(xml.find("<?xml"), std::string::npos);
    // The number must be an integer element, not a real or a string, or it would read back as
    // another type.
    EXPECT_NE(xml.find("<integer>10</integer>"), std::string::npos);
    EXPECT_EQ(parsePlist(xml), value);
}

TEST(Plist, RefusesWhatIsNoPropertyList) {
    // The last text is XML cut off inside a dictionary.
    for (const std::string& bytes : {std::string(1, '\0'), std::string(""), std::string("not a plist"),
                                    std::string("<?xml version=\"1.0\"?><plist><dict><key>a</key>")})
        EXPECT_THROW(parsePlist(bytes), PlistError) << bytes;
    EXPECT_THROW(plistXml(Json{{"n", -1}}), PlistError);
    EXPECT_THROW(plistXml(Json{{"n", nullptr}}), PlistError);
}

// A dictionary with a member of each kind that has no exact JSON form (a date, a real, data),
// nested containers and the list that is replaced.
constexpr std::string_view kDescription = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>Created</key>
	<date>2024-05-01T10:20:30Z</date>
	<key>Nested</key>
	<dict>
		<key>List</key>
		<array>
			<integer>7</integer>
			<real>0.5</real>
		</array>
	</dict>
	<key>Partitions</key>
	<array>
		<string>apple:</string>
	</array>
	<key>Seed</key>
	<data>AAEC/w==</data>
</dict>
</plist>
)";

TEST(PlistWithStringList, SetsTheListAndKeepsEveryOtherMemberWithItsType) {
    struct Case {
        const char* name;
        std::string key;
        std::vector<std::string> strings;
    };
    for (const Case& testCase : {Case{"replaces the list", "Partitions", {"apple:", "teamid:EQHXZ8M8AV", "cdhash:ab"}},
                                 Case{"adds a new member", "Other", {"x · ñ", "<&>"}},
                                 Case{"empty list", "Partitions", {}}}) {
        SCOPED_TRACE(testCase.name);
        const std::string xml = plistWithStringList(kDescription, testCase.key, testCase.strings);
        Json expected = parsePlist(kDescription);
        expected[testCase.key] = testCase.strings;
        EXPECT_EQ(parsePlist(xml), expected);
        // The types JSON cannot tell apart are still those read: a date is no real, data no text.
        EXPECT_NE(xml.find("<date>2024-05-01T10:20:30Z</date>"), std::string::npos) << xml;
        EXPECT_NE(xml.find("<real>0.5</real>"), std::string::npos) << xml;
        EXPECT_NE(xml.find("<integer>7</integer>"), std::string::npos) << xml;
        EXPECT_NE(xml.find("AAEC/w=="), std::string::npos) << xml;
    }
}

TEST(PlistWithStringList, RefusesWhatHasNoDictionaryOrNoPropertyListForm) {
    const std::string array = plistXml(Json::array({"a"}));
    EXPECT_THROW(plistWithStringList(array, "Partitions", {"a"}), PlistError);
    EXPECT_THROW(plistWithStringList("not a plist", "Partitions", {"a"}), PlistError);
    EXPECT_THROW(plistWithStringList("", "Partitions", {"a"}), PlistError);
    EXPECT_THROW(plistWithStringList(kDescription, "Partitions", {std::string("a\0b", 3)}), PlistError);
    EXPECT_THROW(plistWithStringList(kDescription, std::string("P\0", 2), {"a"}), PlistError);
}

}  // namespace
}  // namespace vorrel::core
