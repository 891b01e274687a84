#include "chrome/preferences.hpp"

#include <gtest/gtest.h>

#include "testing/test_context.hpp"

namespace vorrel::chrome {
namespace {

using core::Json;

TEST(PreferencesDocument, ReadsTheRulesOnlyThroughObjects) {
    const Json rules = {{"https://a.example:443,*", {{"setting", 1}}}};
    const std::vector<std::pair<std::string, Json>> cases = {
        {R"({"profile":{"content_settings":{"exceptions":{"auto_select_certificate":{"https://a.example:443,*":{"setting":1}}}}}})",
         rules},
        {R"({"profile":{"content_settings":{"exceptions":{"auto_select_certificate":[1]}}}})", Json::object()},
        {R"({"profile":{"content_settings":"none"}})", Json::object()},
        {R"({"profile":[]})", Json::object()},
        {R"([{"profile":{}}])", Json::object()},
    };
    for (const auto& [bytes, expected] : cases) EXPECT_EQ(Preferences::parse(bytes).rules(), expected) << bytes;
    EXPECT_THROW(Preferences::parse("{\"profile\":"), Json::parse_error);
}

TEST(PreferencesDocument, ChangingTheRulesMakesTheLevelsObjectsAndKeepsEverythingElse) {
    Preferences document = Preferences::parse(
        R"({"browser":{"window":3},"profile":{"name":"Trabajo","content_settings":{"exceptions":"bad","cookies":{"a":1}}}})");
    document.rules()["https://a.example:443,*"] = 1;
    EXPECT_EQ(document.serialize(),
              R"({"browser":{"window":3},"profile":{"content_settings":{"cookies":{"a":1},"exceptions":)"
              R"({"auto_select_certificate":{"https://a.example:443,*":1}}},"name":"Trabajo"}})");
}

TEST(PreferencesRewrite, WritesOnlyWhileChromeIsClosedAndOverTheBytesRead) {
    struct Case {
        const char* name;
        bool chromeRunning;
        std::string onDisk;
        Rewrite outcome;
        std::string after;
    };
    const std::vector<Case> cases = {
        {"closed, unchanged: written", false, "old", Rewrite::written, "new"},
        {"closed, changed since read: kept", false, "old, saved by Chrome", Rewrite::changed, "old, saved by Chrome"},
        {"Chrome running: kept", true, "old", Rewrite::chromeRunning, "old"},
    };
    for (const Case& c : cases) {
        testing::TestMac mac;
        const core::Path file = mac.home / "Preferences";
        testing::writeFile(file, c.onDisk);
        if (c.chromeRunning) mac.fakeApplications().running.push_back({4, "com.google.Chrome"});
        EXPECT_EQ(rewriteIfUnchanged(mac.context(), file, "old", "new"), c.outcome) << c.name;
        EXPECT_EQ(testing::readFile(file), c.after) << c.name;
        if (c.outcome == Rewrite::written) {
            EXPECT_EQ(testing::modeOf(file), 0600u);
        }
    }
    testing::TestMac mac;
    EXPECT_THROW((void)rewriteIfUnchanged(mac.context(), mac.home / "missing", "old", "new"), platform::FileError);
}

}  // namespace
}  // namespace vorrel::chrome
