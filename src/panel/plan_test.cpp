#include "panel/plan.hpp"

#include <gtest/gtest.h>

#include "core/errors.hpp"

namespace vorrel::panel {
namespace {

using core::Json;

TEST(PlanTest, ReadsEveryMemberOfBothLists) {
    const Plan plan = Plan::parse(R"({
        "assignments": [{"profile_id": "p1", "certificate_id": "c1", "fingerprint": "f1", "extra": {"x": [1]}}],
        "releases": [{"profile_id": "p2", "certificate_id": "c2", "fingerprint": "f2", "release_token": "t",
                      "subject_cn": "Ana", "issuer_cn": "CA", "extra": null}],
        "mapping": {"ignored": true}})");
    ASSERT_EQ(plan.assignments.size(), 1u);
    const Assignment& assignment = plan.assignments[0];
    EXPECT_EQ(assignment.profileId, "p1");
    EXPECT_EQ(assignment.certificateId, "c1");
    EXPECT_EQ(assignment.fingerprint, "f1");
    EXPECT_EQ(assignment.profileIdValue, Json("p1"));
    EXPECT_EQ(assignment.certificateIdValue, Json("c1"));
    EXPECT_EQ(plan.releases, (std::vector<Release>{{"p2", "c2", "f2", "t", "Ana", "CA"}}));
}

TEST(PlanTest, MembersMissingOrOfAnotherTypeAreNoneAndTheReceivedValueIsKept) {
    const struct {
        const char* name;
        Json entry;
        std::optional<Json> profileIdValue;
        std::optional<Json> certificateIdValue;
    } cases[] = {
        {"empty object", Json::object(), std::nullopt, std::nullopt},
        {"numbers", {{"profile_id", 7}, {"certificate_id", 2.5}, {"fingerprint", 1}}, Json(7), Json(2.5)},
        {"null and list", {{"profile_id", nullptr}, {"certificate_id", Json::array({"c"})}}, Json(nullptr),
         Json::array({"c"})},
        {"object and boolean", {{"profile_id", {{"id", "p"}}}, {"certificate_id", false}}, Json{{"id", "p"}},
         Json(false)},
        {"entry a string", Json("p1"), std::nullopt, std::nullopt},
        {"entry a list", Json::array({"p1", "c1"}), std::nullopt, std::nullopt},
        {"entry null", Json(nullptr), std::nullopt, std::nullopt},
    };
    for (const auto& testCase : cases) {
        const Plan plan = Plan::read({{"assignments", Json::array({testCase.entry})},
                                      {"releases", Json::array({testCase.entry})}});
        ASSERT_EQ(plan.assignments.size(), 1u) << testCase.name;
        const Assignment& assignment = plan.assignments[0];
        EXPECT_EQ(assignment.profileId, std::nullopt) << testCase.name;
        EXPECT_EQ(assignment.certificateId, std::nullopt) << testCase.name;
        EXPECT_EQ(assignment.fingerprint, std::nullopt) << testCase.name;
        EXPECT_EQ(assignment.profileIdValue, testCase.profileIdValue) << testCase.name;
        EXPECT_EQ(assignment.certificateIdValue, testCase.certificateIdValue) << testCase.name;
        // A release entry of that shape stays, with nothing in it, to stop the releases there.
        EXPECT_EQ(plan.releases, std::vector<Release>{Release{}}) << testCase.name;
    }
}

TEST(PlanTest, ListsMissingOrOfAnotherTypeAreEmpty) {
    for (const char* answer : {"{}", "[]", "[{\"assignments\":[{}]}]",
                               R"({"assignments": {"0": {}}, "releases": "none"})",
                               R"({"assignments": null, "releases": 1})"}) {
        const Plan plan = Plan::parse(answer);
        EXPECT_TRUE(plan.assignments.empty()) << answer;
        EXPECT_TRUE(plan.releases.empty()) << answer;
    }
    // The parser takes only an object or a list for a whole answer.
    for (const char* answer : {"{\"assignments\": [", "\"plan\"", "null", "3"})
        EXPECT_THROW((void)Plan::parse(answer), Json::parse_error) << answer;
}

TEST(PlanTest, AtMostTenThousandEntriesInBothListsTogether) {
    const auto make = [](std::size_t assignments, std::size_t releases) {
        Json answer = {{"assignments", Json(std::vector<Json>(assignments, Json::object()))},
                       {"releases", Json(std::vector<Json>(releases, Json(0)))},
                       // A list under another name does not count.
                       {"other", Json(std::vector<Json>(kMaxPlanEntries, Json(0)))}};
        return answer;
    };
    const Plan full = Plan::read(make(kMaxPlanEntries - 1, 1));
    EXPECT_EQ(full.assignments.size(), kMaxPlanEntries - 1);
    EXPECT_EQ(full.releases.size(), 1u);
    for (const auto& [assignments, releases] : {std::pair{kMaxPlanEntries, std::size_t{1}}, std::pair{std::size_t{0}, kMaxPlanEntries + 1}}) {
        try {
            (void)Plan::read(make(assignments, releases));
            ADD_FAILURE() << assignments << " + " << releases << " entries were read";
        } catch (const core::AgentError& error) {
            EXPECT_EQ(error.code(), core::ErrorCode::answerTooLarge);
        }
    }
}

}  // namespace
}  // namespace vorrel::panel
