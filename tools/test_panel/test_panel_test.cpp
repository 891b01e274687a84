#include "test_panel/test_panel.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>
#include <sys/wait.h>

#include <filesystem>
#include <thread>

#include "core/errors.hpp"

namespace vorrel::panel {
namespace {

using namespace std::chrono_literals;

std::string code(Client& client, const std::string& path, const std::optional<std::string>& token,
                 const std::optional<Json>& body = std::nullopt) {
    try {
        client.call(path, token, body);
        return "ok";
    } catch (const core::AgentError& error) {
        return error.wireCode();
    }
}

std::string decodeBase64(const std::string& text) {
    std::string bytes(text.size(), '\0');
    const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                       reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (length < 0) return {};
    std::size_t padding = 0;
    for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it) ++padding;
    bytes.resize(static_cast<std::size_t>(length) - padding);
    return bytes;
}

// The fingerprint of the certificate inside a PKCS#12, opened with `password`; empty on failure.
std::string fingerprintInside(const std::string& p12, const std::string& password) {
    const unsigned char* cursor = reinterpret_cast<const unsigned char*>(p12.data());
    PKCS12* file = d2i_PKCS12(nullptr, &cursor, static_cast<long>(p12.size()));
    if (file == nullptr) return {};
    EVP_PKEY* key = nullptr;
    X509* certificate = nullptr;
    const bool opened = PKCS12_parse(file, password.c_str(), &key, &certificate, nullptr) == 1;
    PKCS12_free(file);
    std::string fingerprint;
    if (opened && key != nullptr && certificate != nullptr) {
        unsigned char* der = nullptr;
        const int length = i2d_X509(certificate, &der);
        fingerprint = testing::sha256Hex(std::string(reinterpret_cast<char*>(der), static_cast<std::size_t>(length)));
        OPENSSL_free(der);
    }
    EVP_PKEY_free(key);
    X509_free(certificate);
    return fingerprint;
}

TEST(TestPanel, ChecksTheBearerTokenOnEveryEndpointButEnroll) {
    TestPanel panel;
    panel.acceptToken("good");
    auto client = panel.clientFor();
    const std::vector<std::pair<std::string, std::optional<Json>>> endpoints = {
        {"/plan", std::nullopt},          {"/report", Json::object()},          {"/released", Json::object()},
        {"/restart", Json::object()},     {"/restart/r/closing", Json::object()}, {"/restart/r/cancel", Json::object()},
        {"/restart/r/finished", Json::object()},
    };
    for (const auto& [path, body] : endpoints) {
        SCOPED_TRACE(path);
        EXPECT_EQ(code(*client, path, std::nullopt, body), "pairing_error");
        EXPECT_EQ(code(*client, path, "bad", body), "pairing_error");
        EXPECT_EQ(code(*client, path, "good", body), "ok");
    }
    EXPECT_EQ(code(*client, "/bundle/p/c", "bad"), "pairing_error");
    EXPECT_EQ(code(*client, "/bundle/p/c", "good"), "connection_error");  // no such bundle
    EXPECT_EQ(code(*client, "/plan", "good", Json::object()), "connection_error");  // POST to a GET endpoint
    EXPECT_EQ(code(*client, "/elsewhere", "good"), "connection_error");

    // Enrolling accepts the enrollment's token from then on; a revoked token is refused.
    Enrollment enrollment;
    enrollment.token = "fresh";
    panel.addEnrollment("111", enrollment);
    EXPECT_EQ(code(*client, "/enroll", std::nullopt, Json{{"code", "222"}}), "pairing_error");
    EXPECT_EQ(code(*client, "/plan", "fresh"), "pairing_error");
    EXPECT_EQ(code(*client, "/enroll", std::nullopt, Json{{"code", "111"}}), "ok");
    EXPECT_EQ(code(*client, "/plan", "fresh"), "ok");
    panel.revokeToken("fresh");
    EXPECT_EQ(code(*client, "/plan", "fresh"), "pairing_error");
}

TEST(TestPanel, BundlesHoldARealPkcs12OfTheIdentity) {
    TestPanel panel;
    panel.acceptToken("t");
    testing::TestAuthority issuer("Issuer CA");
    const testing::TestIdentity identity = issuer.issueClient("Ana Pérez");
    panel.setBundle("p-1", "c-1", identity, "s3cret");
    const Json bundle = panel.clientFor()->call("/bundle/p-1/c-1", "t", std::nullopt);
    EXPECT_EQ(bundle.at("id"), "c-1");
    EXPECT_EQ(bundle.at("subjectCN"), "Ana Pérez");
    EXPECT_EQ(bundle.at("issuerCN"), "Issuer CA");
    EXPECT_EQ(bundle.at("password"), "s3cret");
    EXPECT_EQ(bundle.at("fingerprint"), identity.fingerprint);
    const std::string p12 = decodeBase64(bundle.at("p12").get<std::string>());
    EXPECT_EQ(fingerprintInside(p12, "s3cret"), identity.fingerprint);
    EXPECT_EQ(fingerprintInside(p12, "wrong"), "");
}

TEST(TestPanel, ForcedAnswersLapseAfterTheirCountAndRecordTheRequests) {
    TestPanel panel;
    panel.acceptToken("t");
    auto client = panel.clientFor();
    ScriptedAnswer failing;
    failing.status = 500;
    failing.times = 2;
    panel.force("/plan", failing);
    EXPECT_EQ(code(*client, "/plan", "t"), "connection_error");
    EXPECT_EQ(code(*client, "/plan", "t"), "connection_error");
    EXPECT_EQ(code(*client, "/plan", "t"), "ok");
    EXPECT_EQ(panel.requests("/plan").size(), 3u);

    const Json log = panel.log();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].at("method"), "GET");
    EXPECT_EQ(log[0].at("path"), "/plan");
    EXPECT_EQ(log[0].at("headers").at("authorization"), "Bearer t");
    panel.clearRequests();
    EXPECT_TRUE(panel.requests().empty());
}

// An answer slow on the test's clock moves that clock on by its delay, once per request, and
// comes at once in real time; other paths and a cleared delay take no time.
TEST(TestPanel, ClockDelaysMoveTheTestsClockInsteadOfWaiting) {
    TestPanel panel;
    panel.acceptToken("t");
    auto client = panel.clientFor();
    std::chrono::milliseconds clock{0};
    panel.useClock([&clock](std::chrono::milliseconds delay) { clock += delay; });
    panel.setClockDelay("/plan", 22s);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(code(*client, "/plan", "t"), "ok");
    EXPECT_EQ(code(*client, "/plan", "t"), "ok");
    EXPECT_EQ(code(*client, "/report", "t", Json::object()), "ok");
    EXPECT_EQ(clock, 44s);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    panel.setClockDelay("/plan", 0ms);
    EXPECT_EQ(code(*client, "/plan", "t"), "ok");
    EXPECT_EQ(clock, 44s);
}

TEST(TestPanel, AppliesAStateDocument) {
    TestPanel panel;
    const Json state = Json::parse(R"({
        "enrollments": {"123456": {"token": "tok", "profiles": [{"id": "p-1", "label": "Ana"}], "id": "agent-9"}},
        "tokens": ["tok"],
        "bundles": [{"profileId": "p-1", "certificateId": "c-1", "subjectCN": "Ana Pérez", "password": "pw"},
                    {"profileId": "p-2", "certificateId": "c-2", "answer": {"id": "other"}}],
        "plan": {"assignments": [{"profile_id": "p-1", "certificate_id": "c-1", "fingerprint": "auto"}],
                 "releases": [{"profile_id": "p-1", "certificate_id": "c-1", "fingerprint": "auto",
                               "subject_cn": "auto", "issuer_cn": "auto", "release_token": "rt"},
                              {"certificate_id": "c-unknown", "fingerprint": "auto"}]},
        "restart": {"ready": true, "id": "r-5"},
        "forced": {"/report": {"status": 503, "body": "{}", "times": 1}},
        "delays": {"/released": 1}
    })");
    panel.applyState(state);
    const std::optional<testing::TestIdentity> issued = panel.certificate("c-1");
    ASSERT_TRUE(issued.has_value());
    EXPECT_EQ(issued->subjectCN, "Ana Pérez");
    EXPECT_EQ(issued->issuerCN, "Vorrel Test Issuer");

    auto client = panel.clientFor();
    const Json plan = client->call("/plan", "tok", std::nullopt);
    EXPECT_EQ(plan["assignments"][0]["fingerprint"], issued->fingerprint);
    EXPECT_EQ(plan["releases"][0]["subject_cn"], "Ana Pérez");
    EXPECT_EQ(plan["releases"][0]["issuer_cn"], "Vorrel Test Issuer");
    EXPECT_EQ(plan["releases"][1]["fingerprint"], "auto");  // no such certificate: left alone
    EXPECT_EQ(client->call("/bundle/p-1/c-1", "tok", std::nullopt).at("fingerprint"), issued->fingerprint);
    EXPECT_EQ(client->call("/bundle/p-2/c-2", "tok", std::nullopt), (Json{{"id", "other"}}));
    EXPECT_EQ(client->call("/restart", "tok", Json::object()), (Json{{"ready", true}, {"id", "r-5"}}));
    EXPECT_EQ(code(*client, "/report", "tok", Json::object()), "connection_error");
    EXPECT_EQ(code(*client, "/report", "tok", Json::object()), "ok");
    EXPECT_EQ(code(*client, "/released", "tok", Json::object()), "ok");
    EXPECT_EQ(client->call("/enroll", std::nullopt, Json{{"code", "123456"}}).at("id"), "agent-9");
    EXPECT_EQ(panel.certificates().at("c-1").at("fingerprint"), issued->fingerprint);

    // The same certificate id and subject keep their identity when state is applied again.
    panel.applyState(Json::parse(R"({"bundles": [{"profileId": "p-3", "certificateId": "c-1",
                                                   "subjectCN": "Ana Pérez", "password": "pw"}],
                                     "tokens": [], "forced": {"/plan": {"status": 500}}})"));
    EXPECT_EQ(panel.certificate("c-1")->fingerprint, issued->fingerprint);
    EXPECT_EQ(code(*client, "/released", "tok", Json::object()), "pairing_error");
    EXPECT_EQ(code(*client, "/plan", "tok"), "connection_error");
    panel.applyState(Json::parse(R"({"forced": {"/plan": null}, "tokens": ["tok"]})"));
    EXPECT_EQ(code(*client, "/plan", "tok"), "ok");
}

TEST(TestPanel, RefusesAMalformedStateDocumentWhole) {
    TestPanel panel;
    panel.setPlan(Json{{"assignments", Json::array()}});
    for (const char* document : {
             R"([])",
             R"({"plan": {"assignments": []}, "tokens": "tok"})",
             R"({"plan": {"x": 1}, "bundles": [{"profileId": "p"}]})",
             R"({"plan": {"x": 1}, "forced": {"/plan": {"status": "500"}}})",
             R"({"plan": {"x": 1}, "delays": {"/plan": -1}})",
             R"({"plan": {"x": 1}, "restart": {"ready": "yes"}})",
             R"({"plan": {"x": 1}, "enrollments": {"1": {"profiles": []}}})",
         }) {
        SCOPED_TRACE(document);
        EXPECT_THROW(panel.applyState(Json::parse(document)), std::invalid_argument);
        EXPECT_EQ(panel.plan(), (Json{{"assignments", Json::array()}}));
    }
}

#ifdef VORREL_TEST_PANEL_PROGRAM
// Ends the program when the test leaves early, so that no panel outlives a failed test.
struct Child {
    pid_t pid = 0;
    ~Child() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

// The program of the demo: writes its files, serves the state file, takes state changes and
// gives its log on the control listener, and ends cleanly on SIGTERM.
TEST(TestPanelProgram, ServesItsStateAndIsControlledOverLoopback) {
    testing::TempDir dir;
    testing::writeFile(dir.path() / "state.json",
                       R"({"tokens": ["tok"], "plan": {"assignments": [], "releases": [], "marker": 1}})");
    const std::string program = VORREL_TEST_PANEL_PROGRAM;
    const std::string state = (dir.path() / "state.json").string();
    const std::string portFile = (dir.path() / "port").string();
    const std::string caFile = (dir.path() / "ca.pem").string();
    const std::string controlFile = (dir.path() / "control").string();
    std::vector<std::string> arguments = {program,    "--state",    state,  "--port-file",         portFile,
                                          "--ca-file", caFile, "--control-port-file", controlFile};
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    Child child;
    const pid_t parent = ::getpid();
    child.pid = ::fork();
    ASSERT_GE(child.pid, 0);
    if (child.pid == 0) {
        // Dies with the test process even when that one is killed outright.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }

    // Waiting for a real process to start: polled, bounded.
    for (int i = 0; i < 1000 && !std::filesystem::exists(portFile); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(std::filesystem::exists(portFile));
    const int port = std::stoi(testing::readFile(portFile));
    const int controlPort = std::stoi(testing::readFile(controlFile));

    auto client = std::make_unique<CurlClient>("https://127.0.0.1:" + std::to_string(port) + core::kPanelBasePath,
                                               caFile, core::Limits{});
    EXPECT_EQ(client->call("/plan", "tok", std::nullopt).at("marker"), 1);

    httplib::Client control("127.0.0.1", controlPort);
    auto changed = control.Put("/state", R"({"plan": {"marker": 2}})", "application/json");
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->status, 200);
    EXPECT_EQ(client->call("/plan", "tok", std::nullopt).at("marker"), 2);
    auto refused = control.Put("/state", R"({"tokens": 5})", "application/json");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400);

    auto log = control.Get("/log");
    ASSERT_TRUE(log);
    const Json entries = Json::parse(log->body);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].at("path"), "/plan");
    auto stats = control.Get("/stats");
    ASSERT_TRUE(stats);
    EXPECT_EQ(Json::parse(stats->body).at("connections"), 1);

    client.reset();  // no idle connection for the panel to wait out
    ASSERT_EQ(::kill(child.pid, SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child.pid, &status, 0), child.pid);
    child.pid = 0;
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
#endif

}  // namespace
}  // namespace vorrel::panel
