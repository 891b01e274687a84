/*
 * Checks splitLocalState on small hand-written objects and on a "Local State" file from the
 * fixtures. The first test compares whole results, so a change outside "profile" fails as well as
 * a wrong one inside it. The second splits the file both ways and looks at each side, including
 * after a round trip through the project's own serializer.
 */
#include "isolation/local_state.hpp"

#include <gtest/gtest.h>

#include "testing/temp_dir.hpp"

namespace vorrel::isolation {
namespace {

using core::Json;

TEST(SplitLocalState, KeepsTheChosenProfilesAndEverythingOutsideTheProfileList) {
    // Has no profiles_order, so the expected results show that the member is added as an empty
    // list. os_crypt, browser and metrics are there to be carried over.
    const Json three = Json::parse(R"({"os_crypt":{"encrypted_key":"a2V5"},"browser":{"x":1.5},
        "profile":{"info_cache":{"Profile 1":{"name":"1"},"Profile 2":{"name":"Personal","avatar":3},"Default":{"name":"D"}},
                   "last_used":"Profile 1","last_active_profiles":["Profile 1","Profile 2","Default"],
                   "metrics":{"next_bucket_index":4}}})");
    struct Case {
        const char* what;
        Json input;
        std::set<std::string> folders;
        bool keep;
        Json expectedProfile;
    };
    // In the first case last_used names "Profile 1", which leaves, so it falls back to "Default",
    // the only key left. Where several remain, the fallback is the first in byte order: "Profile
    // 10" comes before "Profile 2" because '1' sorts before '2'. With nothing left, as for
    // "Profile 9", last_used is dropped. profiles_order is filtered but keeps its order and
    // duplicates, while keep rebuilds last_active_profiles from the kept keys.
    const std::vector<Case> cases = {
        {"shared directory after two profiles left", three, {"Profile 1", "Profile 2"}, false,
         Json::parse(R"({"info_cache":{"Default":{"name":"D"}},"last_used":"Default","last_active_profiles":["Default"],
                         "profiles_order":[],"metrics":{"next_bucket_index":4}})")},
        {"separated directory of one profile", three, {"Profile 2"}, true,
         Json::parse(R"({"info_cache":{"Profile 2":{"name":"Personal","avatar":3}},"last_used":"Profile 2",
                         "last_active_profiles":["Profile 2"],"profiles_order":[],"metrics":{"next_bucket_index":4}})")},
        {"separated directory of a folder Chrome does not list", three, {"Profile 9"}, true,
         Json::parse(R"({"info_cache":{},"last_active_profiles":[],"profiles_order":[],"metrics":{"next_bucket_index":4}})")},
        {"no profile member, keep", Json{{"os_crypt", {{"k", 1}}}}, {"Default"}, true,
         Json::parse(R"({"info_cache":{},"last_active_profiles":[],"profiles_order":[]})")},
        {"no profile member, reduce", Json{{"os_crypt", {{"k", 1}}}}, {"Default"}, false,
         Json::parse(R"({"info_cache":{},"last_active_profiles":[],"profiles_order":[]})")},
        {"a list with a non-string element counts as empty",
         Json::parse(R"({"profile":{"info_cache":{"Default":{}},"profiles_order":["Default",3],"last_active_profiles":"Default",
                         "last_used":"Default"}})"),
         {}, false,
         Json::parse(R"({"info_cache":{"Default":{}},"profiles_order":[],"last_active_profiles":[],"last_used":"Default"})")},
        {"nothing separated: lists filtered against info_cache, order and duplicates kept, last_used filled",
         Json::parse(R"({"profile":{"info_cache":{"Profile 2":{},"Profile 10":{}},
                         "profiles_order":["Profile 2","Gone","Profile 10","Profile 2"],"last_active_profiles":["Gone"]}})"),
         {}, false,
         Json::parse(R"({"info_cache":{"Profile 2":{},"Profile 10":{}},"profiles_order":["Profile 2","Profile 10","Profile 2"],
                         "last_active_profiles":[],"last_used":"Profile 10"})")},
        {"a last_used that is no string stays",
         Json::parse(R"({"profile":{"info_cache":{"Default":{}},"last_used":7}})"), {"Default"}, true,
         Json::parse(R"({"info_cache":{"Default":{}},"last_used":7,"last_active_profiles":["Default"],"profiles_order":[]})")},
        {"a last_used that stays valid is kept",
         Json::parse(R"({"profile":{"info_cache":{"Default":{},"Profile 3":{}},"last_used":"Profile 3"}})"), {"Profile 1"}, false,
         Json::parse(R"({"info_cache":{"Default":{},"Profile 3":{}},"last_used":"Profile 3","last_active_profiles":[],
                         "profiles_order":[]})")},
        {"every profile separated leaves no last_used",
         Json::parse(R"({"profile":{"info_cache":{"Profile 1":{}},"last_used":"Profile 1"}})"), {"Profile 1"}, false,
         Json::parse(R"({"info_cache":{},"last_active_profiles":[],"profiles_order":[]})")},
        {"keep lists every kept profile as last active, sorted by code point",
         Json::parse(R"({"profile":{"info_cache":{"Profile 2":{},"Profile 10":{},"Default":{}},"profiles_order":["Profile 2"]}})"),
         {"Profile 2", "Profile 10"}, true,
         Json::parse(R"({"info_cache":{"Profile 2":{},"Profile 10":{}},"profiles_order":["Profile 2"],
                         "last_active_profiles":["Profile 10","Profile 2"],"last_used":"Profile 10"})")},
    };
    for (const auto& c : cases) {
        const Json result = splitLocalState(c.input, c.folders, c.keep);
        // Starts from the complete input and replaces just "profile", so the comparison also
        // covers the members that must not change.
        Json expected = c.input.is_object() ? c.input : Json::object();
        expected["profile"] = c.expectedProfile;
        EXPECT_EQ(result, expected) << c.what << "\n" << result.dump();
    }
}

// The same folder is given to both calls, once to take it out and once to keep it, so the two
// results are the two halves of one split.
TEST(SplitLocalState, ChromiumWrittenLocalStateKeepsEveryOtherValue) {
    const Json original = core::parseJson(testing::readFile(testing::fixtures() / "chromium-156" / "Local State"));
    const Json reduced = splitLocalState(original, {"Default"}, false);
    const Json own = splitLocalState(original, {"Default"}, true);
    for (const auto& [key, value] : original.items()) {
        if (key == "profile") continue;
        // Compared after serializing and parsing, since the values have to survive being written
        // to disk and not just the split in memory.
        EXPECT_EQ(core::parseJson(core::serialize(reduced))[key], value) << key;
        EXPECT_EQ(core::parseJson(core::serialize(own))[key], value) << key;
    }
    // The file lists only "Default", so keeping it leaves info_cache as it was, and taking it out
    // leaves an empty object.
    EXPECT_EQ(own["profile"]["info_cache"], original["profile"]["info_cache"]);
    EXPECT_EQ(own["profile"]["last_active_profiles"], Json::array({"Default"}));
    EXPECT_EQ(own["profile"]["last_used"], "Default");
    EXPECT_EQ(own["profile"]["metrics"], original["profile"]["metrics"]);
    EXPECT_EQ(reduced["profile"]["info_cache"], Json::object());
    EXPECT_EQ(reduced["profile"]["profiles_order"], Json::array());
    // With no folders and !keep, each profile still listed stays. A second split of an already
    // reduced state must therefore give the same bytes.
    EXPECT_EQ(core::serialize(reduced), core::serialize(splitLocalState(core::parseJson(core::serialize(reduced)), {}, false)));
}

}  // namespace
}  // namespace vorrel::isolation
