/*
 * Checks that values survive the way to XML and back, and that bytes or values with no
 * property-list form end in PlistError.
 */
#include "core/plist.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace vorrel::core
