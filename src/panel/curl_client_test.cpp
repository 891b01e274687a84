#include "panel/curl_client.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "core/errors.hpp"
#include "test_panel/test_panel.hpp"
#include "testing/temp_dir.hpp"

namespace vorrel::panel {
namespace {

using namespace std::chrono_literals;

const std::string kToken = "tok-1";

core::Limits quickLimits() {
    core::Limits limits;
    limits.requestTimeout = 5s;
    limits.requestWait = 6s;
    return limits;
}

// What a call ended with: the answer's text, or the error's code ("<parse>" for a parser error).
std::string outcome(Client& client, const std::string& path, const std::optional<std::string>& token = kToken,
                    const std::optional<Json>& body = std::nullopt) {
    try {
        return client.call(path, token, body).dump();
    } catch (const core::AgentError& error) {
        return error.wireCode();
    } catch (const Json::parse_error&) {
        return "<parse>";
    }
}

class CurlClientTest : public ::testing::Test {
protected:
    CurlClientTest() { panel.acceptToken(kToken); }
    TestPanel panel;
    std::unique_ptr<CurlClient> client = panel.clientFor(quickLimits());
};

TEST_F(CurlClientTest, ClassifiesEveryAnswerByItsExactStatus) {
    struct Case {
        int status;
        std::string body;
        std::string expected;
    };
    const Case cases[] = {
        {200, R"({"b":[1],"a":"x"})", R"({"a":"x","b":[1]})"},
        {200, "[]", "{}"},
        {200, "[1,2]", "{}"},
        {200, "", "<parse>"},
        {200, "not json", "<parse>"},
        {200, "\"text\"", "<parse>"},
        {401, "", "pairing_error"},
        {401, R"({"token":"x"})", "pairing_error"},
        {401, "<html>", "pairing_error"},
        {201, "{}", "connection_error"},
        {204, "", "connection_error"},
        {302, "{}", "connection_error"},  // no Location: not followed
        {403, "{}", "connection_error"},
        {404, "{}", "connection_error"},
        {500, R"({"a":1})", "connection_error"},
        {503, "{}", "connection_error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
        panel.force("/plan", c.status, c.body);
        EXPECT_EQ(outcome(*client, "/plan"), c.expected);
        panel.force("/report", c.status, c.body);
        EXPECT_EQ(outcome(*client, "/report", kToken, Json::object()), c.expected);
    }
}

TEST_F(CurlClientTest, GetCarriesTheTokenButNoBodyAndNoContentType) {
    client->call("/plan", kToken, std::nullopt);
    const auto requests = panel.requests("/plan");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + kToken);
    EXPECT_EQ(requests[0].header("Content-Type"), std::nullopt);
    EXPECT_EQ(requests[0].header("Content-Length").value_or("0"), "0");
    EXPECT_EQ(requests[0].header("Transfer-Encoding"), std::nullopt);
    EXPECT_EQ(requests[0].body, "");
    EXPECT_EQ(requests[0].target, std::string(core::kPanelBasePath) + "/plan");
}

TEST_F(CurlClientTest, PostSendsCompactJsonAndNoAuthorizationWithoutToken) {
    panel.force("/enroll", 200, "{}");
    // Large enough that libcurl would otherwise ask for "100 Continue" first.
    const std::string filler(1536 * 1024, 'x');
    client->call("/enroll", std::nullopt, Json{{"code", "12 34"}, {"list", Json::array({true, nullptr})}, {"z", filler}});
    const auto requests = panel.requests("/enroll");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    EXPECT_EQ(requests[0].header("Authorization"), std::nullopt);
    EXPECT_EQ(requests[0].header("Expect"), std::nullopt);
    EXPECT_TRUE(requests[0].body == R"({"code":"12 34","list":[true,null],"z":")" + filler + "\"}")
        << requests[0].body.substr(0, 80);
}

TEST_F(CurlClientTest, ABodyThatCannotBeSerialisedFailsBeforeAnythingIsSent) {
    EXPECT_THROW(client->call("/report", kToken, Json{{"state", std::string("\xff\xfe")}}), Json::type_error);
    EXPECT_TRUE(panel.requests().empty());
}

TEST_F(CurlClientTest, PathsThatAreNotPlainUrlPathsAreRefusedWithoutSending) {
    for (const std::string path : {"/plan x", "/plan?x=1", "/plan#top", "/a%zz", "/a%4", "plan", "", "/a\nb", "/a\"b",
                                   "/a{b}", "/a\\b", "/\xc3\xa9"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(outcome(*client, path), "connection_error");
    }
    EXPECT_TRUE(panel.requests().empty());
    // A well-formed escape is a valid path and goes out as written.
    EXPECT_EQ(outcome(*client, "/a%41:@!$&'()*+,;="), "connection_error");  // the panel has no such endpoint
    EXPECT_EQ(panel.paths(), std::vector<std::string>{"/a%41:@!$&'()*+,;="});
}

TEST_F(CurlClientTest, RequestsOfOneClientShareOneConnection) {
    panel.setRestart(true, "r-1");
    const int before = panel.connections();
    client->call("/plan", kToken, std::nullopt);
    client->call("/report", kToken, Json::object());
    client->call("/restart", kToken, Json{{"scope", "mac"}});
    client->call("/plan", kToken, std::nullopt);
    EXPECT_EQ(panel.connections() - before, 1);
    // A second client is a second process's worth of connection.
    panel.clientFor(quickLimits())->call("/plan", kToken, std::nullopt);
    EXPECT_EQ(panel.connections() - before, 2);
}

TEST(CurlClientTrust, AServerOutsideTheTrustAnchorsIsUnreachable) {
    TestPanel panel;
    TestPanel stranger;  // another CA
    panel.acceptToken(kToken);
    CurlClient wrongAnchors(panel.url(), stranger.caFile(), quickLimits());
    CurlClient systemStore(panel.url(), "", quickLimits());
    EXPECT_EQ(outcome(wrongAnchors, "/plan"), "connection_error");
    EXPECT_EQ(outcome(systemStore, "/plan"), "connection_error");
    EXPECT_TRUE(panel.requests().empty());
    EXPECT_EQ(outcome(*panel.clientFor(quickLimits()), "/plan"), R"({"assignments":[],"releases":[]})");
}

// SSL_CERT_DIR for the life of the object, as it was afterwards.
class CertificateDirectory {
public:
    explicit CertificateDirectory(const std::string& directory) {
        if (const char* old = ::getenv("SSL_CERT_DIR")) old_ = old;
        ::setenv("SSL_CERT_DIR", directory.c_str(), 1);
    }
    ~CertificateDirectory() {
        if (old_) ::setenv("SSL_CERT_DIR", old_->c_str(), 1);
        else ::unsetenv("SSL_CERT_DIR");
    }
    CertificateDirectory(const CertificateDirectory&) = delete;
    CertificateDirectory& operator=(const CertificateDirectory&) = delete;

private:
    std::optional<std::string> old_;
};

// The CA under the name OpenSSL looks it up by in a hashed directory ("<subject hash>.0").
void addHashed(const std::filesystem::path& directory, const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ASSERT_NE(certificate, nullptr);
    char name[16];
    std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(certificate));
    X509_free(certificate);
    testing::writeFile(directory / name, pem);
}

TEST(CurlClientTrust, TheSystemStoreIsTheHashedCertificateDirectory) {
    TestPanel panel;
    TestPanel stranger;
    panel.acceptToken(kToken);
    testing::TempDir trusted, other;
    addHashed(trusted.path(), panel.caPem());
    addHashed(other.path(), stranger.caPem());
    CurlClient systemStore(panel.url(), "", quickLimits());
    {
        CertificateDirectory directory(other.path().string());
        EXPECT_EQ(outcome(systemStore, "/plan"), "connection_error");
    }
    {
        CertificateDirectory directory(trusted.path().string());
        EXPECT_EQ(outcome(systemStore, "/plan"), R"({"assignments":[],"releases":[]})");
        // A CA file given at build time is the only anchor, whatever the directory holds.
        CurlClient wrongAnchors(panel.url(), stranger.caFile(), quickLimits());
        EXPECT_EQ(outcome(wrongAnchors, "/plan"), "connection_error");
    }
    EXPECT_EQ(panel.requests().size(), 1u);
}

// A certificate naming the panel's host only in its common name is no certificate of that
// host: every current client wants the name in subjectAltName.
TEST(CurlClientTrust, AServerCertificateWithoutSubjectAltNameIsRefused) {
    TestPanelOptions options;
    options.subjectAltName = false;
    TestPanel panel(options);
    panel.acceptToken(kToken);
    CurlClient client(panel.url("localhost"), panel.caFile(), quickLimits());
    EXPECT_EQ(outcome(client, "/plan"), "connection_error");
    EXPECT_TRUE(panel.requests().empty());

    TestPanel named;  // the same, with the name where it belongs
    named.acceptToken(kToken);
    CurlClient trusting(named.url("localhost"), named.caFile(), quickLimits());
    EXPECT_EQ(outcome(trusting, "/plan"), R"({"assignments":[],"releases":[]})");
}

// The environment configures nothing: a proxy named there is not used, and SSLKEYLOGFILE gets
// no TLS secrets (which would give away the token). libcurl reads both when it starts, so the
// client runs in a process of its own that starts it with them set.
TEST(CurlClientEnvironment, NoProxyAndNoKeyLogFileAreTakenFromTheEnvironment) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TestPanel panel;
    panel.acceptToken(kToken);
    testing::TempDir files;
    const std::string keyLog = (files.path() / "keys.log").string();
    // A proxy that accepts connections and never answers them.
    const int proxy = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ASSERT_GE(proxy, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(proxy, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(proxy, 4), 0);
    socklen_t length = sizeof address;
    ::getsockname(proxy, reinterpret_cast<sockaddr*>(&address), &length);
    const std::string proxyUrl = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));

    EXPECT_EXIT(
        {
            ::setenv("SSLKEYLOGFILE", keyLog.c_str(), 1);
            for (const char* name : {"https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
                ::setenv(name, proxyUrl.c_str(), 1);
            ::unsetenv("NO_PROXY");
            ::unsetenv("no_proxy");
            core::Limits limits;
            limits.requestTimeout = limits.requestWait = 3s;
            CurlClient client(panel.url(), panel.caFile(), limits);
            const bool answered = outcome(client, "/plan") == R"({"assignments":[],"releases":[]})";
            const bool proxied = ::accept(proxy, nullptr, nullptr) >= 0;
            const bool logged = std::filesystem::exists(keyLog);
            std::_Exit((answered ? 0 : 1) | (proxied ? 2 : 0) | (logged ? 4 : 0));
        },
        ::testing::ExitedWithCode(0), "");
    ::close(proxy);
}

TEST(CurlClientTrust, OnlyHttpsIsSpoken) {
    TestPanel panel;
    std::string plain = panel.url();
    plain.replace(0, 5, "http");
    CurlClient client(plain, panel.caFile(), quickLimits());
    EXPECT_EQ(outcome(client, "/plan"), "connection_error");
    EXPECT_TRUE(panel.requests().empty());
}

TEST(CurlClientLimits, APanelThatNeverAnswersEndsTheCallAtTheShorterLimit) {
    struct Case {
        std::chrono::milliseconds requestTimeout;
        std::chrono::milliseconds requestWait;
    };
    for (const Case& c : {Case{200ms, 35s}, Case{30s, 200ms}}) {
        SCOPED_TRACE(std::to_string(c.requestTimeout.count()) + "/" + std::to_string(c.requestWait.count()));
        TestPanel panel;
        panel.acceptToken(kToken);
        panel.setDelay("/plan", 60s);
        core::Limits limits;
        limits.requestTimeout = c.requestTimeout;
        limits.requestWait = c.requestWait;
        auto client = panel.clientFor(limits);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(outcome(*client, "/plan"), "connection_error");
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
        // The same client still works once the panel answers again.
        panel.setDelay("/plan", 0ms);
        EXPECT_EQ(outcome(*client, "/plan"), R"({"assignments":[],"releases":[]})");
    }
}

// Every endpoint takes a valid answer up to its limit whole; one byte more is refused as an
// answer too large, not as a panel out of reach.
TEST(CurlClientLimits, AnAnswerUpToItsLimitIsTakenAndOneByteMoreIsRefusedAsTooLarge) {
    TestPanel panel;
    panel.acceptToken(kToken);
    auto client = panel.clientFor(quickLimits());
    const Json post = Json::object();
    const std::pair<std::string, std::optional<Json>> endpoints[] = {
        {"/plan", std::nullopt},  {"/bundle/p/c", std::nullopt}, {"/report", post},
        {"/released", post},      {"/restart", post},            {"/restart/r/finished", post},
    };
    for (const auto& [path, body] : endpoints) {
        const std::size_t limit = path == "/plan" ? kMaxResponseBytes : kMaxAnswerBytes;
        EXPECT_EQ(answerLimit(path), limit) << path;
        panel.force(path, 200, "[" + std::string(limit - 2, ' ') + "]");
        EXPECT_EQ(outcome(*client, path, kToken, body), "{}") << path;
        panel.force(path, 200, "[" + std::string(limit - 1, ' ') + "]");
        EXPECT_EQ(outcome(*client, path, kToken, body), "answer_too_large") << path;
        // The panel is not taken for out of reach: the next request goes through.
        panel.clearForced(path);
        EXPECT_NE(outcome(*client, "/plan"), "connection_error") << path;
    }
}

// Redirects are followed within the panel's host and port, token included; a redirect anywhere
// else ends the call before anything (token, body) reaches the other side.
TEST(CurlClientRedirects, RedirectsStayWithThePanelsHostAndPort) {
    TestPanel panel;
    TestPanelOptions sameCa;
    sameCa.authority = panel.authority();
    TestPanel other(sameCa);
    panel.acceptToken(kToken);
    panel.force("/landing", 200, R"({"landed":"panel"})");
    other.force("/landing", 200, R"({"landed":"other"})");
    auto client = panel.clientFor(quickLimits());

    struct Case {
        std::string location;
        TestPanel* target;
        bool followed;
    };
    const Case cases[] = {
        {panel.url() + "/landing", &panel, true},
        {panel.url("localhost") + "/landing", &panel, false},  // the same server under another name
        {other.url() + "/landing", &other, false},
        {other.url("localhost") + "/landing", &other, false},
    };
    for (const Case& c : cases) {
        for (int status : {301, 302, 307, 308}) {
            SCOPED_TRACE(c.location + " " + std::to_string(status));
            panel.clearRequests();
            other.clearRequests();
            panel.redirect("/plan", c.location, status);
            EXPECT_EQ(outcome(*client, "/plan"), c.followed ? R"({"landed":"panel"})" : "connection_error");
            const auto landed = c.target->requests("/landing");
            if (!c.followed) {
                EXPECT_TRUE(landed.empty());
                continue;
            }
            ASSERT_EQ(landed.size(), 1u);
            EXPECT_EQ(landed[0].header("Authorization"), "Bearer " + kToken);
        }
    }
    // A POST body does not follow a redirect to a stranger either.
    other.clearRequests();
    panel.redirect("/report", other.url() + "/landing", 307);
    EXPECT_EQ(outcome(*client, "/report", kToken, Json{{"state", "installed"}}), "connection_error");
    EXPECT_TRUE(other.requests().empty());
}

TEST(CurlClientRedirects, ARedirectToPlainHttpIsNotFollowed) {
    httplib::Server plain;
    int hits = 0;
    plain.Get(".*", [&hits](const httplib::Request&, httplib::Response& response) {
        ++hits;
        response.set_content("{}", "application/json");
    });
    const int port = plain.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    std::thread thread([&plain] { plain.listen_after_bind(); });

    TestPanel panel;
    panel.acceptToken(kToken);
    panel.redirect("/plan", "http://127.0.0.1:" + std::to_string(port) + "/landing");
    EXPECT_EQ(outcome(*panel.clientFor(quickLimits()), "/plan"), "connection_error");
    plain.stop();
    thread.join();
    EXPECT_EQ(hits, 0);
}

}  // namespace
}  // namespace vorrel::panel
