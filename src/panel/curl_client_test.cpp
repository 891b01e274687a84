#include "panel/curl_client.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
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
#include "testing/tls_server.hpp"

namespace vorrel::panel {
namespace {

using namespace std::chrono_literals;

const std::string kToken = "tok-1";

// The client takes the smaller of the two, so a call is cut off after 5 s, connecting included.
core::Limits quickLimits() {
    core::Limits limits;
    limits.requestTimeout = 5s;
    limits.requestWait = 6s;
    return limits;
}

// What a call ended with: the answer's text, or the error's code ("<parse>" for a parser error).
std::string outcome(Client& client, const std::string& path, const std::optional<std::string>& token = kToken,
                    const std::optional<Json>& body = std::nullopt) {
    // dump() writes compact JSON with sorted keys, so expectations can be literal strings.
    // Exceptions other than the two caught here, such as the serialiser's type_error, pass through
    // to the test.
    try {
        return client.call(path, token, body).dump();
    } catch (const core::AgentError& error) {
        return error.wireCode();
    } catch (const Json::parse_error&) {
        return "<parse>";
    }
}

// Each test gets a fresh panel and one client of it. The client is declared after the panel
// because its initialiser calls the panel; it is therefore also destroyed first.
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
    // The status is judged before the body is parsed, so a 401 is a pairing error even with a
    // valid object or HTML behind it, and a 201 with "{}" still fails. With a 200 the body
    // decides: a list becomes an empty object, while a bare string, though valid JSON, ends as a
    // parse error.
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
    // One client goes through the whole table, so a failed call must leave its handle usable for
    // the next. Each case runs as a GET and, through the empty object as body, as a POST.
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
    // A missing Content-Length and one of "0" both mean that there is no body, so either passes.
    EXPECT_EQ(requests[0].header("Content-Length").value_or("0"), "0");
    EXPECT_EQ(requests[0].header("Transfer-Encoding"), std::nullopt);
    EXPECT_EQ(requests[0].body, "");
    // The panel sees the base path in front because the client joins the base URL and the path by
    // plain concatenation.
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
    // The client adds a bare "Expect:" line to its header list, which makes libcurl leave the
    // header out.
    EXPECT_EQ(requests[0].header("Expect"), std::nullopt);
    // Compared inside EXPECT_TRUE, with only the first 80 characters printed, so that a mismatch
    // does not dump 1.5 MiB into the test log.
    EXPECT_TRUE(requests[0].body == R"({"code":"12 34","list":[true,null],"z":")" + filler + "\"}")
        << requests[0].body.substr(0, 80);
}

TEST_F(CurlClientTest, ABodyThatCannotBeSerialisedFailsBeforeAnythingIsSent) {
    // The two bytes are not valid UTF-8, so serialising throws. The client serialises before it
    // looks at the path or the handle, and lets that type_error out unchanged instead of turning
    // it into a connection error.
    EXPECT_THROW(client->call("/report", kToken, Json{{"state", std::string("\xff\xfe")}}), Json::type_error);
    EXPECT_TRUE(panel.requests().empty());
}

TEST_F(CurlClientTest, PathsThatAreNotPlainUrlPathsAreRefusedWithoutSending) {
    // Covers each way isUrlPath can say no: a missing leading slash, characters outside the path
    // set (non-ASCII bytes among them) and broken escapes. In "/a%4" the "%" is at index 2 of 4
    // characters, so the second hex digit would lie past the end.
    for (const std::string path : {"/plan x", "/plan?x=1", "/plan#top", "/a%zz", "/a%4", "plan", "", "/a\nb", "/a\"b",
                                   "/a{b}", "/a\\b", "/\xc3\xa9"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(outcome(*client, path), "connection_error");
    }
    EXPECT_TRUE(panel.requests().empty());
    // A well-formed escape is a valid path and goes out as written.
    EXPECT_EQ(outcome(*client, "/a%41:@!$&'()*+,;="), "connection_error");  // the panel has no such endpoint
    // The only path logged, as the refused ones never left the client. "%41" must arrive
    // undecoded, not as "A".
    EXPECT_EQ(panel.paths(), std::vector<std::string>{"/a%41:@!$&'()*+,;="});
}

TEST_F(CurlClientTest, RequestsOfOneClientShareOneConnection) {
    panel.setRestart(true, "r-1");
    // Counted as a difference, so connections made before this point do not matter.
    const int before = panel.connections();
    client->call("/plan", kToken, std::nullopt);
    client->call("/report", kToken, Json::object());
    client->call("/restart", kToken, Json{{"scope", "mac"}});
    client->call("/plan", kToken, std::nullopt);
    // Four calls, GET and POST mixed, need one connection: the client resets its handle between
    // requests, which clears the options but keeps open connections.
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
    // The panel answers a client that holds its own CA, so the two failures above come from the
    // trust anchors alone.
    EXPECT_EQ(outcome(*panel.clientFor(quickLimits()), "/plan"), R"({"assignments":[],"releases":[]})");
}

// The CA under the name OpenSSL looks it up by in a hashed directory ("<subject hash>.0").
void addHashed(const std::filesystem::path& directory, const std::string& pem) {
    // The BIO reads straight from the string's memory without copying it, so `pem` must outlive
    // it.
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_NE(certificate, nullptr);
    // Eight hex digits, ".0" and the terminator take 11 bytes.
    char name[16];
    std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(certificate));
    X509_free(certificate);
    testing::writeFile(directory / name, pem);
}

// What request_probe printed for one request to `url`, made in a new process whose environment
// adds `environment` ("NAME=value" each) to the test's.
std::string probe(const std::vector<std::string>& environment, const std::string& url, const std::string& caFile) {
    std::string command = "env";
    for (const std::string& assignment : environment) command += " '" + assignment + "'";
    command += " '" VORREL_REQUEST_PROBE "' '" + url + "' '" + caFile + "' 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return "<no probe>";
    std::string printed;
    char buffer[512];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) printed.append(buffer, n);
    ::pclose(pipe);
    return printed;
}

// The environment of the agent's process changes neither whom it trusts nor how weak a TLS it
// accepts: a CA planted through SSL_CERT_DIR or SSL_CERT_FILE is no anchor of the system-store
// build, and a configuration file that OPENSSL_CONF names (TLS 1.0 allowed, security level 0,
// every cipher) is not read, while the floor (TLS 1.2, level 2, forward secrecy) is the code's.
// Each row is a server of the test's own that a client in a new process must refuse before
// sending it anything (the token); the first row shows that the probe and server talk at all.
TEST(CurlClientEnvironment, TheEnvironmentNeitherAddsAnchorsNorLowersTheTlsFloor) {
    testing::TempDir files;
    const std::string weakening = (files.path() / "weak.cnf").string();
    testing::writeFile(weakening,
                       "openssl_conf = init\n[init]\nssl_conf = ssl\n[ssl]\nsystem_default = weak\n"
                       "[weak]\nMinProtocol = TLSv1\nCipherString = ALL:@SECLEVEL=0\n");
    const std::string conf = "OPENSSL_CONF=" + weakening;
    using Key = testing::TlsServerOptions::Key;
    const auto sound = [] { return testing::TlsServerOptions(); };
    const auto speaking = [](int maxVersion, const std::string& ciphers = "") {
        testing::TlsServerOptions options;
        options.maxVersion = maxVersion;
        options.ciphers = ciphers;
        if (!ciphers.empty()) options.key = Key::rsa2048;
        return options;
    };
    const auto withKey = [](Key key) {
        testing::TlsServerOptions options;
        options.key = key;
        return options;
    };
    const auto signedWithSha1 = [] {
        testing::TlsServerOptions options;
        options.sha1Signature = true;
        return options;
    };
    enum class Anchors { serverCa, systemStore };
    struct Case {
        std::string name;
        testing::TlsServerOptions server;
        Anchors anchors;
        std::string environment;  // "CERT_DIR" and "CERT_FILE" name the server's CA; others as given
        std::string expected;
    };
    const Case cases[] = {
        {"a sound server, its CA given", sound(), Anchors::serverCa, conf, "{}"},
        {"CA planted in SSL_CERT_DIR", sound(), Anchors::systemStore, "CERT_DIR", "connection_error"},
        {"CA planted in SSL_CERT_FILE", sound(), Anchors::systemStore, "CERT_FILE", "connection_error"},
        {"TLS 1.0 under a weakening configuration", speaking(TLS1_VERSION), Anchors::serverCa, conf,
         "connection_error"},
        {"TLS 1.1 under a weakening configuration", speaking(TLS1_1_VERSION), Anchors::serverCa, conf,
         "connection_error"},
        {"RSA-1024 under a weakening configuration", withKey(Key::rsa1024), Anchors::serverCa, conf, "connection_error"},
        {"SHA-1 signature under a weakening configuration", signedWithSha1(), Anchors::serverCa, conf,
         "connection_error"},
        {"RSA key exchange under a weakening configuration",
         speaking(TLS1_2_VERSION, "AES128-GCM-SHA256"), Anchors::serverCa, conf, "connection_error"},
        {"RSA key exchange", speaking(TLS1_2_VERSION, "AES256-SHA256"), Anchors::serverCa, "",
         "connection_error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TlsServer server(c.server);
        testing::TempDir planted;
        addHashed(planted.path(), server.caPem());
        std::vector<std::string> environment;
        if (c.environment == "CERT_DIR") environment.push_back("SSL_CERT_DIR=" + planted.path().string());
        else if (c.environment == "CERT_FILE") environment.push_back("SSL_CERT_FILE=" + server.caFile());
        else if (!c.environment.empty()) environment.push_back(c.environment);
        const std::string caFile = c.anchors == Anchors::serverCa ? server.caFile() : "";
        EXPECT_EQ(probe(environment, server.url(), caFile), c.expected);
        EXPECT_EQ(server.connections(), 1);
        if (c.expected != "{}") {
            EXPECT_EQ(server.received(), "");
        }
    }
}

// The panel is spoken to on HTTP/1.1, also by a server that offers HTTP/2.
TEST(CurlClientTrust, SpeaksHttp11ToAServerThatOffersHttp2) {
    testing::TlsServerOptions offering;
    offering.alpn = {"h2", "http/1.1"};
    testing::TlsServer server(offering);
    CurlClient client(server.url(), server.caFile(), quickLimits());
    EXPECT_EQ(outcome(client, "/plan"), "{}");
    ASSERT_EQ(server.offeredProtocols().size(), 1u);
    EXPECT_EQ(server.offeredProtocols()[0], std::vector<std::string>{"http/1.1"});
    EXPECT_EQ(server.selectedProtocol(), "http/1.1");
    EXPECT_NE(server.received().find("GET /plan HTTP/1.1\r\n"), std::string::npos);
}

// A certificate naming the panel's host only in its common name is no certificate of that
// host: every current client wants the name in subjectAltName.
TEST(CurlClientTrust, AServerCertificateWithoutSubjectAltNameIsRefused) {
    TestPanelOptions options;
    options.subjectAltName = false;
    TestPanel panel(options);
    panel.acceptToken(kToken);
    // The right CA file is given, so the chain verifies and only the check of the host name can
    // fail the call.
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
    // In this style the child starts the test program afresh and runs this test up to the
    // EXPECT_EXIT. libcurl's once-only initialisation has therefore not happened there yet and
    // sees the variables set below; a plain fork would inherit the parent's state.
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
    // The port is still zero here, so the system picks a free one; getsockname then reads it back.
    ASSERT_EQ(::bind(proxy, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(proxy, 4), 0);
    socklen_t length = sizeof address;
    ::getsockname(proxy, reinterpret_cast<sockaddr*>(&address), &length);
    const std::string proxyUrl = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));

    // The exit code adds up what went wrong: 1 for no proper answer, 2 for a connection to the
    // proxy, 4 for a key log file. A 5, for example, means no answer and a log written. The 3 s
    // limit keeps a call caught by the silent proxy from hanging.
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
    // Replaces the five characters of "https"; host and port stay the same, so the scheme alone
    // makes the client refuse the URL.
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
    // Each limit is the shorter one once; both cases must end after about 200 ms.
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
        // Wide enough for a slow machine, yet far below the longer limits (30 s and 35 s) and the
        // panel's 60 s delay.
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
// else ends the call before anything (token, body) reaches the other side, which sees no
// connection at all (a TLS handshake would name the panel to it). The client keeps its one
// connection to the panel's own address throughout.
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
            const int panelConnections = panel.connections();
            const int otherConnections = other.connections();
            if (!c.followed) {
                // A client of its own, whose one connection is the first request's.
                EXPECT_EQ(outcome(*panel.clientFor(quickLimits()), "/plan"), "connection_error");
                EXPECT_TRUE(c.target->requests("/landing").empty());
                EXPECT_EQ(panel.connections() - panelConnections, 1);
                EXPECT_EQ(other.connections(), otherConnections);
                continue;
            }
            EXPECT_EQ(outcome(*client, "/plan"), R"({"landed":"panel"})");
            const auto landed = c.target->requests("/landing");
            ASSERT_EQ(landed.size(), 1u);
            EXPECT_EQ(landed[0].header("Authorization"), "Bearer " + kToken);
        }
    }
    // A POST body does not follow a redirect to a stranger either.
    other.clearRequests();
    const int otherConnections = other.connections();
    panel.redirect("/report", other.url() + "/landing", 307);
    EXPECT_EQ(outcome(*client, "/report", kToken, Json{{"state", "installed"}}), "connection_error");
    EXPECT_TRUE(other.requests().empty());
    EXPECT_EQ(other.connections(), otherConnections);
    // A relative target is read against the panel's URL and followed.
    panel.redirect("/plan", "landing", 302);
    EXPECT_EQ(outcome(*client, "/plan"), R"({"landed":"panel"})");
}

TEST(CurlClientRedirects, ARedirectToPlainHttpIsNotFollowed) {
    httplib::Server plain;
    int hits = 0;
    plain.Get(".*", [&hits](const httplib::Request&, httplib::Response& response) {
        ++hits;
        response.set_content("{}", "application/json");
    });
    const int port = plain.bind_to_any_port("127.0.0.1");
    // Checked before the thread exists: leaving the test with a joinable std::thread would
    // terminate the process.
    ASSERT_GT(port, 0);
    std::thread thread([&plain] { plain.listen_after_bind(); });

    TestPanel panel;
    panel.acceptToken(kToken);
    panel.redirect("/plan", "http://127.0.0.1:" + std::to_string(port) + "/landing");
    EXPECT_EQ(outcome(*panel.clientFor(quickLimits()), "/plan"), "connection_error");
    // stop() makes the listening thread return, so join() can finish. `hits` is written on that
    // thread and read only after the join, so it needs no lock.
    plain.stop();
    thread.join();
    EXPECT_EQ(hits, 0);
}

}  // namespace
}  // namespace vorrel::panel
