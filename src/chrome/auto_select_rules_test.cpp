#include "chrome/auto_select_rules.hpp"

#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "testing/test_context.hpp"

namespace vorrel::chrome {
namespace {

using core::Json;
using testing::TestMac;
using testing::writeFile;

const std::string kGateway = "https://pasarela.clave.gob.es:443,*";
const std::string kIdentification = "https://pasarela-ident.clave.gob.es:443,*";
const std::string kUnrelated = "https://sede.example.es:443,*";

Json rule(const std::string& subject, const std::string& issuer) {
    return Json{{"setting", {{"filters", Json::array({{{"SUBJECT", {{"CN", subject}}}, {"ISSUER", {{"CN", issuer}}}}})}}}};
}

class Preferences : public ::testing::Test {
protected:
    Json withRules(const Json& input, const std::string& subject, const std::string& issuer = "Issuer") {
        return preferences(mac.context(), input, subject, issuer);
    }
    TestMac mac;
};

TEST_F(Preferences, SetsBothGatewayRulesAndLeavesEverythingElse) {
    const Json input = Json::parse(R"({"unrelated":"keep","profile":{"name":"Example","content_settings":{"exceptions":
        {"auto_select_certificate":{")" + kUnrelated + R"(":{"setting":1}}}}}})");
    const Json a = withRules(input, "A");

    Json expected = input;
    expected["profile"]["content_settings"]["exceptions"]["auto_select_certificate"][kGateway] = rule("A", "Issuer");
    expected["profile"]["content_settings"]["exceptions"]["auto_select_certificate"][kIdentification] = rule("A", "Issuer");
    EXPECT_EQ(a, expected);
    EXPECT_NE(core::serialize(a), core::serialize(withRules(input, "B")));
    EXPECT_EQ(mac.context().originRules, (std::vector<std::string>{kGateway, kIdentification}));
}

TEST_F(Preferences, MalformedOrMissingLevelsAreReplacedAndOldGatewayRulesDropped) {
    const Json both = {{kGateway, rule("A", "Issuer")}, {kIdentification, rule("A", "Issuer")}};
    const auto wrapped = [](const Json& rules, const Json& extraProfile = Json::object(),
                            const Json& extraTop = Json::object()) {
        Json result = extraTop;
        Json profile = extraProfile;
        profile["content_settings"] = {{"exceptions", {{"auto_select_certificate", rules}}}};
        result["profile"] = profile;
        return result;
    };
    struct Case {
        const char* what;
        Json input;
        Json expected;
    };
    Json twoFilters = rule("Old", "Old issuer");
    twoFilters["setting"]["filters"].push_back({{"SUBJECT", {{"CN", "Other"}}}});
    twoFilters["setting"]["other"] = true;
    const std::vector<Case> cases = {
        {"empty object", Json::object(), wrapped(both)},
        {"not an object at all", Json::array({1, 2}), wrapped(both)},
        {"profile is a string", Json{{"profile", "x"}, {"keep", 1}}, wrapped(both, {}, {{"keep", 1}})},
        {"content_settings is a list",
         Json{{"profile", {{"content_settings", Json::array()}, {"name", "N"}}}},
         wrapped(both, {{"name", "N"}})},
        {"exceptions is a number, other settings kept",
         Json{{"profile", {{"content_settings", {{"exceptions", 3}, {"enabled", true}}}}}},
         Json{{"profile", {{"content_settings", {{"exceptions", {{"auto_select_certificate", both}}}, {"enabled", true}}}}}}},
        {"auto_select_certificate is null, other exception types kept",
         Json{{"profile", {{"content_settings", {{"exceptions", {{"auto_select_certificate", nullptr}, {"cookies", {{"a", 1}}}}}}}}}},
         Json{{"profile", {{"content_settings", {{"exceptions", {{"auto_select_certificate", both}, {"cookies", {{"a", 1}}}}}}}}}}},
        {"a gateway rule with two filters ends with one",
         wrapped({{kGateway, twoFilters}, {kIdentification, 5}}), wrapped(both)},
    };
    for (const auto& c : cases) EXPECT_EQ(withRules(c.input, "A"), c.expected) << c.what;
}

TEST_F(Preferences, ChromiumWrittenPreferencesSurviveWithEveryOtherValueIntact) {
    const std::string original = testing::readFile(testing::fixtures() / "chromium-156" / "Default" / "Preferences");
    const Json parsed = core::parseJson(original);
    const std::string written = core::serialize(withRules(parsed, "CIUDADANO FICTICIO - 00000000T", "AC FNMT Usuarios"));
    Json expected = parsed;
    auto& rules = expected["profile"]["content_settings"]["exceptions"]["auto_select_certificate"];
    ASSERT_EQ(rules, Json::object());
    rules[kGateway] = rule("CIUDADANO FICTICIO - 00000000T", "AC FNMT Usuarios");
    rules[kIdentification] = rule("CIUDADANO FICTICIO - 00000000T", "AC FNMT Usuarios");
    EXPECT_EQ(core::parseJson(written), expected);
    // Floats, big integers kept as strings and empty objects read back the same and keep their
    // text form, so a second pass writes the same bytes.
    EXPECT_EQ(core::serialize(withRules(core::parseJson(written), "CIUDADANO FICTICIO - 00000000T", "AC FNMT Usuarios")),
              written);
    EXPECT_EQ(core::serialize(parsed), core::serialize(core::parseJson(core::serialize(parsed))));
}

class PreferenceUrl : public ::testing::Test {
protected:
    void SetUp() override {
        writeFile(mac.context().chromeRoot / "Default" / "Preferences", "{}");
        writeFile(mac.context().chromeRoot / "Profile 1" / "Preferences", "{}");
    }
    std::string codeFor(const std::string& folder) {
        try {
            preferenceURL(mac.context(), folder);
            return "none";
        } catch (const core::AgentError& error) {
            return error.wireCode();
        }
    }
    TestMac mac;
};

TEST_F(PreferenceUrl, FindsTheFileOfAProfileFolder) {
    EXPECT_EQ(preferenceURL(mac.context(), "Default"), mac.context().chromeRoot / "Default" / "Preferences");
    EXPECT_EQ(preferenceURL(mac.context(), "Profile 1"), mac.context().chromeRoot / "Profile 1" / "Preferences");
}

TEST_F(PreferenceUrl, PointsIntoTheSeparatedDataDirectoryWhileAProfileIsInScope) {
    const platform::Path separated = mac.context().isolatedRoot / "7B5E1C8A-0D2F-4A4B-9C3E-2F1A0B9C8D7E";
    writeFile(separated / "Default" / "Preferences", "{}");
    core::OperationScope scope(mac.context());
    scope.set("7B5E1C8A-0D2F-4A4B-9C3E-2F1A0B9C8D7E", separated);
    EXPECT_EQ(preferenceURL(mac.context(), "Default"), separated / "Default" / "Preferences");
    EXPECT_EQ(codeFor("Profile 1"), "profile_error");  // exists only in the shared directory
}

TEST_F(PreferenceUrl, RefusesOtherNamesLinksAndMissingFiles) {
    const platform::Path root = mac.context().chromeRoot;
    std::filesystem::create_directory_symlink(root / "Profile 1", root / "Profile 2");
    writeFile(mac.home / "elsewhere" / "Preferences", "{}");
    std::filesystem::create_directories(root / "Profile 3");
    std::filesystem::create_symlink(mac.home / "elsewhere" / "Preferences", root / "Profile 3" / "Preferences");
    std::filesystem::create_directories(root / "Profile 4" / "Preferences");
    std::filesystem::create_directories(root / "Profile 7");
    writeFile(root / "Guest Profile" / "Preferences", "{}");
    writeFile(root / "profile 1" / "Preferences", "{}");

    for (const std::string folder : {"Profile 1/../Default", "../x", "..", "Guest Profile", "System Profile", "profile 1",
                                     "Profile 1a", "Profile ", "", "/etc", "Default/", "Profile 2", "Profile 3",
                                     "Profile 4", "Profile 7", "Profile 8"})
        EXPECT_EQ(codeFor(folder), "profile_error") << folder;
}

TEST_F(PreferenceUrl, RefusesADataDirectoryReachedThroughALink) {
    const platform::Path linked = mac.home / "linked-chrome";
    std::filesystem::create_directory_symlink(mac.context().chromeRoot, linked);
    mac.context().chromeRoot = linked;
    EXPECT_EQ(codeFor("Default"), "profile_error");
}

}  // namespace
}  // namespace vorrel::chrome
