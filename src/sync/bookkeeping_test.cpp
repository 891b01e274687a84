/*
 * Checks two things: which assignments still need work, and what a status report sends or
 * swallows. The selection tests read assignments from JSON through the plan reader, build a record
 * from a second JSON value and compare what pendingAssignments returns with the expected list. The
 * report tests share a fixture whose fake panel client keeps the requests it receives, so the body
 * can be compared after the call. Setting that client's handler makes a request fail, which shows
 * which exceptions report holds back and which it lets out.
 */
#include "sync/bookkeeping.hpp"

#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "platform/fake/faulty_files.hpp"
#include "testing/test_context.hpp"

namespace vorrel::sync {
namespace {

using core::Json;
using Present = std::optional<std::set<std::string>>;

// Plan assignments, read as the plan reads them.
std::vector<panel::Assignment> read(const Json& list) { return panel::Plan::read({{"assignments", list}}).assignments; }
// If the plan reader yields no assignment for the entry, at(0) throws std::out_of_range, where an
// index would be undefined behaviour.
panel::Assignment assignment(const Json& entry) { return read(Json::array({entry})).at(0); }

// The profile ids of the pending assignments, in their order.
std::vector<std::string> pendingProfiles(const Json& assignments, const Json& config, const Present& present) {
    std::vector<std::string> ids;
    // A missing profile id appears as "?" here, although pendingAssignments itself looks it up as
    // "". That keeps it distinct from an id that really is empty.
    for (const panel::Assignment& pending : pendingAssignments(read(assignments), core::Record(config), present))
        ids.push_back(pending.profileId.value_or("?"));
    return ids;
}

// The rows follow the order of the checks: certificate, rule revision, then keychain. In "partly
// migrated" both certificates match, p1 has revision 2 and is done, and p2 has no revision and
// stays pending. Only the integer 2 counts as current: the rows with 1, "2" and 2.0 all expect the
// profile to be pending.
TEST(PendingAssignments, DecidesByCertificateRuleRevisionAndKeychain) {
    // No fingerprints here, so these two fit only rows that do not consult the keychain. With one,
    // each fingerprint would be looked up as "".
    const Json x = Json::parse(R"([{"profile_id": "p1", "certificate_id": "c1"},
                                   {"profile_id": "p2", "certificate_id": "c2"}])");
    // The two fingerprints differ so that a keychain holding just "present" settles p1 and leaves
    // p2 pending.
    const Json y = Json::parse(R"([{"profile_id": "p1", "certificate_id": "c1", "fingerprint": "present"},
                                   {"profile_id": "p2", "certificate_id": "c2", "fingerprint": "missing"}])");
    const Json installed = {{"p1", "c1"}, {"p2", "c2"}};
    // Certificates and revisions both agree with x and y, so in a row using this record the
    // outcome turns on whatever else that row changes.
    const Json migrated = {{"installed", installed}, {"ruleRevisions", {{"p1", 2}, {"p2", 2}}}};

    struct Case {
        const char* name;
        Json assignments;
        Json config;
        // std::nullopt skips the keychain check, while an empty set is checked and contains
        // nothing. With y and the migrated record the first gives no pending profile and the
        // second gives both.
        Present present;
        // Compared as a vector, so the order of the ids counts as well as their presence.
        std::vector<std::string> pending;
    };
    const std::vector<Case> cases = {
        {"installed before rule revisions existed", x, {{"installed", installed}}, std::nullopt, {"p1", "p2"}},
        {"fully migrated", x, migrated, std::nullopt, {}},
        {"partly migrated", x, {{"installed", installed}, {"ruleRevisions", {{"p1", 2}}}}, std::nullopt, {"p2"}},
        {"earlier revision number", x, {{"installed", installed}, {"ruleRevisions", {{"p1", 1}, {"p2", 2}}}},
         std::nullopt, {"p1"}},
        {"revision as a string", x, {{"installed", installed}, {"ruleRevisions", {{"p1", "2"}, {"p2", 2.0}}}},
         std::nullopt, {"p1", "p2"}},
        {"certificate renewal", Json::parse(R"([{"profile_id": "p1", "certificate_id": "new"}])"), migrated,
         std::nullopt, {"p1"}},
        {"nothing recorded", x, Json::object(), std::nullopt, {"p1", "p2"}},
        {"record members of another type", x, {{"installed", "p1"}, {"ruleRevisions", Json::array()}}, std::nullopt,
         {"p1", "p2"}},
        {"certificate gone from the keychain", y, migrated, Present{{"present"}}, {"p2"}},
        {"empty keychain is not an absent one", y, migrated, Present{std::set<std::string>{}}, {"p1", "p2"}},
        {"keychain not consulted", y, migrated, std::nullopt, {}},
        // Both ids absent agree; the assignment is then judged by revision and keychain.
        {"no certificate id and nothing installed",
         Json::parse(R"([{"profile_id": "p3", "fingerprint": "present"}])"), {{"ruleRevisions", {{"p3", 2}}}},
         Present{{"present"}}, {}},
        {"no certificate id but one installed", Json::parse(R"([{"profile_id": "p1"}])"), migrated, std::nullopt,
         {"p1"}},
        {"no fingerprint, keychain without the empty string", Json::parse(R"([{"profile_id": "p1", "certificate_id": "c1"}])"),
         migrated, Present{{"present"}}, {"p1"}},
        {"no fingerprint, keychain listing the empty string",
         Json::parse(R"([{"profile_id": "p1", "certificate_id": "c1"}])"), migrated, Present{{""}}, {}},
        // A missing profile id reads as "", so it matches the record's entry for "".
        {"no profile id", Json::parse(R"([{"certificate_id": "c0"}])"),
         {{"installed", {{"", "c0"}}}, {"ruleRevisions", {{"", 2}}}}, std::nullopt, {}},
        {"numeric ids on both sides read as absent", Json::parse(R"([{"profile_id": "p1", "certificate_id": 1}])"),
         {{"installed", {{"p1", 1}}}, {"ruleRevisions", {{"p1", 2}}}}, std::nullopt, {}},
        {"assignments not a list", Json::object(), Json::object(), std::nullopt, {}},
    };
    // A failed expectation does not stop the loop, and the row's name tells which case it was.
    for (const Case& c : cases)
        EXPECT_EQ(pendingProfiles(c.assignments, c.config, c.present), c.pending) << c.name;
}

// The empty record matches neither certificate, so both assignments come back. Having "b" before
// "a" shows that input order is kept rather than sorted by id, and whole assignments are compared,
// not just their ids.
TEST(PendingAssignments, KeepsTheAssignmentsAsReceived) {
    const std::vector<panel::Assignment> assignments = read(Json::parse(R"([{"profile_id": "b", "certificate_id": "c", "extra": [1]},
                                             {"profile_id": "a", "certificate_id": "d"}])"));
    EXPECT_EQ(pendingAssignments(assignments, core::Record(), std::nullopt), assignments);
}

// GoogleTest builds a new fixture for each test, so the list of requests starts empty every time.
class Report : public ::testing::Test {
protected:
    core::Context& context() { return mac.context(); }
    panel::FakeClient& panel() { return mac.fakePanel(); }
    testing::TestMac mac;
};

// The first assignment has no profile id and a numeric certificate id. The report takes the raw
// values, so 7 stays a number and the missing id becomes "", whereas the pending check treats a
// numeric id as absent.
TEST_F(Report, SendsTheAssignmentIdsAsReceived) {
    report(context(), assignment(Json::parse(R"({"certificate_id": 7, "fingerprint": "f"})")), "tok", "error", "plan_changed");
    report(context(), assignment(Json::parse(R"({"profile_id": "p1", "certificate_id": "c1"})")), "tok", "installed",
           "installed_verified");
    // Must be an assertion that ends the test, because the lines below index both requests.
    ASSERT_EQ(panel().requests.size(), 2u);
    EXPECT_EQ(panel().requests[0].path, "/report");
    EXPECT_EQ(panel().requests[0].token, "tok");
    EXPECT_EQ(*panel().requests[0].body,
              Json::parse(R"({"profileId": "", "certificateId": 7, "state": "error", "detailCode": "plan_changed"})"));
    EXPECT_EQ(*panel().requests[1].body,
              Json::parse(R"({"profileId": "p1", "certificateId": "c1", "state": "installed",
                              "detailCode": "installed_verified"})"));
}

TEST_F(Report, SwallowsEveryFailureOfThePanel) {
    // The return type is spelled out because a lambda that only throws would be deduced as
    // returning void and would not convert to a function returning Json.
    const std::vector<std::function<Json()>> failures = {
        [] () -> Json { throw core::failure(core::ErrorCode::pairingError); },
        [] () -> Json { throw core::failure(core::ErrorCode::connectionError); },
        [] () -> Json { throw platform::FileError("unreadable answer"); },
        [] () -> Json { return core::parseJson("not json"); },
    };
    for (std::size_t i = 0; i < failures.size(); ++i) {
        // Capturing i by reference is fine because the handler is replaced on each turn and called
        // within it.
        panel().handler = [&](const panel::FakeClient::Request&) { return failures[i](); };
        EXPECT_NO_THROW(report(context(), assignment(Json{{"profile_id", "p1"}}), "tok", "error", "profile_error")) << i;
    }
    EXPECT_EQ(panel().requests.size(), failures.size());  // one attempt each, never retried
}

// report catches std::exception only. This test relies on SimulatedCrash not deriving from it, and
// would fail if the catch were widened to everything.
TEST_F(Report, LetsTheEndOfTheProcessThrough) {
    panel().handler = [](const panel::FakeClient::Request&) -> Json { throw platform::fake::SimulatedCrash{}; };
    EXPECT_THROW(report(context(), assignment(Json{{"profile_id", "p1"}}), "tok", "error", "profile_error"),
                 platform::fake::SimulatedCrash);
}

}  // namespace
}  // namespace vorrel::sync
