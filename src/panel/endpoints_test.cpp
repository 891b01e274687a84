#include "panel/endpoints.hpp"

#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "test_panel/test_panel.hpp"
#include "testing/test_context.hpp"

namespace vorrel::panel {
namespace {

const std::string kToken = "tok-1";

// The endpoints over the wire: a test Mac whose panel client speaks to the test panel.
class EndpointsTest : public ::testing::Test {
protected:
    EndpointsTest() {
        panel.acceptToken(kToken);
        mac.panel = panel.clientFor();
        mac.context().server = panel.url();
    }
    core::Context& context() { return mac.context(); }
    Json onlyBody(const std::string& path) {
        const auto bodies = panel.bodies(path);
        EXPECT_EQ(bodies.size(), 1u) << path;
        return bodies.empty() ? Json() : bodies.front();
    }

    TestPanel panel;
    testing::TestMac mac;
};

TEST_F(EndpointsTest, EnrollSendsTheCodeWithoutTokenAndReturnsTheAnswer) {
    Enrollment enrollment;
    enrollment.token = "new-token";
    enrollment.profiles = Json::array({Json{{"id", "p-1"}, {"label", "Ana"}}});
    enrollment.agentId = 42;
    panel.addEnrollment("123456", enrollment);

    const Json answer = enroll(context(), "123456");
    EXPECT_EQ(answer, (Json{{"token", "new-token"}, {"profiles", enrollment.profiles}, {"id", 42}}));
    const auto requests = panel.requests("/enroll");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("Authorization"), std::nullopt);
    EXPECT_EQ(requests[0].json(), (Json{{"code", "123456"}}));

    try {
        enroll(context(), "999999");
        FAIL() << "an unknown code was accepted";
    } catch (const core::AgentError& error) {
        EXPECT_EQ(error.wireCode(), "pairing_error");
    }
}

TEST_F(EndpointsTest, PlanListsAreReadLeniently) {
    const Json assignment = {{"profile_id", "p"}, {"certificate_id", "c"}, {"fingerprint", std::string(64, 'a')}};
    panel.setPlan(Json{{"assignments", Json::array({assignment})}, {"releases", "none"}});
    LastPlan plans;
    const Plan& plan = fetchPlan(context(), kToken, plans);
    ASSERT_EQ(plan.assignments.size(), 1u);
    EXPECT_EQ(plan.assignments[0].fingerprint, std::string(64, 'a'));
    EXPECT_TRUE(plan.releases.empty());
    EXPECT_EQ(panel.requests("/plan").at(0).method, "GET");
}

TEST_F(EndpointsTest, BundleIsFetchedByProfileAndCertificate) {
    testing::TestAuthority issuer("Issuer");
    const testing::TestIdentity identity = issuer.issueClient("Ana Pérez");
    panel.setBundle("p-1", "c-1", identity, "pw");
    const Bundle bundle = fetchBundle(context(), kToken, "p-1", "c-1");
    EXPECT_EQ(bundle.id, "c-1");
    EXPECT_EQ(bundle.fingerprint, identity.fingerprint);
    EXPECT_EQ(bundle.subjectCN, "Ana Pérez");
    EXPECT_EQ(bundle.issuerCN, "Issuer");
    ASSERT_TRUE(bundle.password && bundle.pkcs12);
    EXPECT_EQ(bundle.password->view(), "pw");
    EXPECT_GT(bundle.pkcs12->size(), 0u);
    EXPECT_EQ(panel.paths(), std::vector<std::string>{"/bundle/p-1/c-1"});
    try {
        fetchBundle(context(), kToken, "p-1", "c-2");
        FAIL();
    } catch (const core::AgentError& error) {
        EXPECT_EQ(error.wireCode(), "connection_error");  // the panel has no such bundle: 404
    }
}

TEST_F(EndpointsTest, MessagesCarryExactlyTheirMembers) {
    sendReport(context(), kToken, Json(""), Json("c-1"), "installed", "installed_verified");
    EXPECT_EQ(onlyBody("/report"),
              (Json{{"profileId", ""}, {"certificateId", "c-1"}, {"state", "installed"}, {"detailCode", "installed_verified"}}));

    confirmReleased(context(), kToken, "p-1", "c-1", "rel-9");
    EXPECT_EQ(onlyBody("/released"), (Json{{"profileId", "p-1"}, {"certificateId", "c-1"}, {"releaseToken", "rel-9"}}));

    requestRestart(context(), kToken, std::string("p-1"), "mac");
    requestRestart(context(), kToken, std::nullopt, "migration");
    const auto restarts = panel.bodies("/restart");
    ASSERT_EQ(restarts.size(), 2u);
    EXPECT_EQ(restarts[0], (Json{{"scope", "profile"}, {"profileIds", Json::array({"p-1"})}}));
    EXPECT_EQ(restarts[1], (Json{{"scope", "migration"}}));

    restartClosing(context(), kToken, "r-1");
    restartCancel(context(), kToken, "r-1");
    restartFinished(context(), kToken, "r-1");
    for (const std::string path : {"/restart/r-1/closing", "/restart/r-1/cancel", "/restart/r-1/finished"}) {
        EXPECT_EQ(onlyBody(path), Json::object());
        EXPECT_EQ(panel.requests(path).at(0).method, "POST");
    }
    for (const RecordedRequest& request : panel.requests())
        EXPECT_EQ(request.header("Authorization"), "Bearer " + kToken) << request.path;
}

TEST_F(EndpointsTest, RestartIsReadyOnlyWithTrueAndAStringId) {
    struct Case {
        std::string answer;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {R"({"ready":true,"id":"r-7"})", "r-7"},
        {R"({"ready":true})", std::nullopt},
        {R"({"ready":"true","id":"r-7"})", std::nullopt},
        {R"({"ready":1,"id":"r-7"})", std::nullopt},
        {R"({"ready":false,"id":"r-7"})", std::nullopt},
        {R"({"id":"r-7"})", std::nullopt},
        {R"({"ready":true,"id":7})", std::nullopt},
        {R"([{"ready":true,"id":"r-7"}])", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        panel.force("/restart", 200, c.answer);
        EXPECT_EQ(requestRestart(context(), kToken, std::nullopt, "mac"), c.expected);
    }
}

TEST_F(EndpointsTest, IdsThatWouldChangeThePathAreNeverSent) {
    for (const std::string& id : std::vector<std::string>{"a b", "a?b", "a#b", "a%4", "a%zz", "%", "a/b", "..", ".", "%2e%2E", ".%2e", "", "a\nb",
                                 "a\x7f", "a[1]", "\xc3\xa9", std::string(kMaxIdBytes + 1, 'a')}) {
        SCOPED_TRACE(id);
        auto expectRefused = [](auto request) {
            try {
                request();
                ADD_FAILURE() << "sent";
            } catch (const core::AgentError& error) {
                EXPECT_EQ(error.wireCode(), "connection_error");
            }
        };
        expectRefused([&] { fetchBundle(context(), kToken, id, "c-1"); });
        expectRefused([&] { fetchBundle(context(), kToken, "p-1", id); });
        expectRefused([&] { restartClosing(context(), kToken, id); });
        expectRefused([&] { restartCancel(context(), kToken, id); });
        expectRefused([&] { restartFinished(context(), kToken, id); });
    }
    EXPECT_TRUE(panel.requests().empty());
}

// Ids as panels make them: anything that may stand in one path segment goes out as it is.
TEST_F(EndpointsTest, IdsOfEveryPathSegmentCharacterAreSent) {
    for (const std::string& id : std::vector<std::string>{"c+2", "r=1", "a:b", "x@y", "a%41", "it's", "(1)", "a*b!$&,;", "~u_v-w.x",
                                 "a..", std::string(kMaxIdBytes, 'a')}) {
        SCOPED_TRACE(id);
        const std::size_t before = panel.requests().size();
        auto sent = [&](auto request) {
            try {
                request();
            } catch (const core::AgentError&) {
                // The test panel knows no such bundle or restart; what matters is that it was asked.
            }
        };
        sent([&] { fetchBundle(context(), kToken, "p-1", id); });
        sent([&] { fetchBundle(context(), kToken, id, "c-1"); });
        sent([&] { restartFinished(context(), kToken, id); });
        EXPECT_EQ(panel.requests().size(), before + 3);
    }
}

TEST_F(EndpointsTest, ALostPairingIsReportedByEveryEndpoint) {
    panel.revokeToken(kToken);
    const std::vector<std::function<void()>> calls = {
        [&] { LastPlan plans; (void)fetchPlan(context(), kToken, plans); },
        [&] { fetchBundle(context(), kToken, "p", "c"); },
        [&] { sendReport(context(), kToken, Json("p"), Json("c"), "installed", "installed_verified"); },
        [&] { confirmReleased(context(), kToken, "p", "c", "t"); },
        [&] { requestRestart(context(), kToken, std::nullopt, "mac"); },
        [&] { restartClosing(context(), kToken, "r"); },
        [&] { restartCancel(context(), kToken, "r"); },
        [&] { restartFinished(context(), kToken, "r"); },
    };
    for (const auto& call : calls) {
        try {
            call();
            ADD_FAILURE() << "accepted";
        } catch (const core::AgentError& error) {
            EXPECT_EQ(error.wireCode(), "pairing_error");
        }
    }
    EXPECT_EQ(panel.requests().size(), calls.size());
}

}  // namespace
}  // namespace vorrel::panel
