// A pass phrase leaves no copy behind: a whole pass installs a bundle whose pass phrase is
// known, on a heap that scans every block the agent frees, and every block still live at the
// end, for that phrase (heap_probe.hpp).

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "core/json.hpp"
#include "core/messages.hpp"
#include "core/record.hpp"
#include "core/secret.hpp"
#include "flow_fixture.hpp"
#include "keychain/partitions.hpp"
#include "panel/bundle.hpp"
#include "panel/curl_client.hpp"
#include "platform/posix/posix_files.hpp"
#include "platform/posix/posix_system.hpp"
#include "platform/fake/memory_keychain.hpp"
#include "heap_probe.hpp"
#include "testing/temp_dir.hpp"
#include "testing/tls_server.hpp"

namespace vorrel::flows {
namespace {

const std::string kProfile = "11111111-1111-4111-8111-111111111111";
// Long and odd enough to occur nowhere by chance.
const std::string kPassPhrase = "heap-probe:7f3a9c1e-pass-phrase";
const std::string kKeychainPassword = "heap-probe:2b8d41f0-keychain-password";
// Any 12 bytes of a secret found together count as a copy: a buffer reused for later text may
// hold what is left of one.
constexpr std::size_t kFragment = 12;

std::string described(const std::vector<heap::Hit>& hits) {
    std::string text;
    for (const heap::Hit& hit : hits) text += heap::describe(hit);
    return text;
}

// The probe itself: a copy freed and a copy still live are both found, a block without the
// phrase is not, and blocks of another thread are not looked at.
TEST(HeapProbe, FindsFreedAndLiveCopiesOfTheNeedleOnTheArmedThreadOnly) {
    heap::arm(kPassPhrase, kFragment);
    auto* freed = new std::string();
    freed->reserve(64);
    freed->append("before ").append(kPassPhrase).append(" after");
    auto* live = new std::string();
    live->reserve(64);
    live->append(kPassPhrase);
    auto* other = new std::string(200, 'x');
    auto* tail = new std::string(200, 'y');
    tail->replace(100, 14, kPassPhrase.substr(kPassPhrase.size() - 14));
    delete freed;
    delete other;
    delete tail;
    std::thread([] { delete new std::string(kPassPhrase + kPassPhrase); }).join();
    const std::vector<heap::Hit> hits = heap::disarm();
    delete live;

    ASSERT_EQ(hits.size(), 3u) << described(hits);
    EXPECT_FALSE(hits[0].live);
    EXPECT_EQ(hits[0].offset, 7u);
    EXPECT_EQ(hits[0].length, kPassPhrase.size());
    EXPECT_FALSE(hits[0].releasedAt.empty());
    EXPECT_FALSE(hits[1].live);
    EXPECT_EQ(hits[1].offset, 100u);
    EXPECT_EQ(hits[1].length, kFragment);
    EXPECT_TRUE(hits[2].live);
    EXPECT_TRUE(hits[2].releasedAt.empty());
    EXPECT_GE(heap::blocksScanned(), 8u);
}

// What the agent keeps its secrets in leaves nothing behind, where a plain string and the
// plain JSON value do: a Secret that grows, is moved from, moved over and ends, and the value
// parsed from a document that carries the phrase.
TEST(HeapSecret, SecretsAndTheirParsedValuesLeaveNoCopyWherePlainStringsDo) {
    const std::string document = R"({"password":")" + kPassPhrase + R"(","p12":"QUJD"})";
    const std::function<void()> plain[] = {
        [&] {
            std::string grown;
            for (char c : kPassPhrase) grown.push_back(c);
        },
        [&] { const Json value = core::parseJson(document); },
    };
    for (const auto& use : plain) {
        heap::arm(kPassPhrase);
        use();
        EXPECT_FALSE(heap::disarm().empty()) << "the probe sees no copy where one is left";
    }

    heap::arm(kPassPhrase, kFragment);
    {
        core::Secret grown;
        for (char c : kPassPhrase) grown.push_back(c);
        grown.append(std::string_view(document));
        core::Secret moved(std::move(grown));
        core::Secret over(std::string_view("something else, long enough to be on the heap"));
        over = std::move(moved);
        core::Secret shrunk(over.view());
        shrunk.resize(5);
        const core::WipingJson value = core::parseWipingJson(over.view().substr(kPassPhrase.size()));
        EXPECT_EQ(value.at("password").get_ref<const core::WipingString&>(), kPassPhrase.c_str());
        const panel::Bundle bundle = panel::Bundle::parse(document);
        EXPECT_EQ(bundle.password->view(), kPassPhrase);
    }
    const std::vector<heap::Hit> hits = heap::disarm();
    EXPECT_TRUE(hits.empty()) << described(hits);
}

// The panel client on its own, with the connection made and closed while the probe looks: the
// token it sends in a header and the pass phrase of an answer it receives leave no copy in any
// block libcurl or OpenSSL allocated, whatever its size (libcurl's send and receive buffers,
// its request text that grows as headers are added, the connection's TLS buffers).
TEST(HeapSecret, ThePanelClientLeavesNoCopyOfTheTokenItSendsNorOfTheAnswerItReceives) {
    const std::string token = "heap-probe:5c2e8a17-bearer-token";
    FlowMac flow(FlowOptions{.simulatedChrome = false, .simKeychain = false});
    flow.panel.acceptToken(token);
    const testing::TestIdentity identity = flow.panel.issueCertificate("c1", "ANA GARCIA");
    flow.panel.setBundle(kProfile, "c1", identity, kPassPhrase);
    const std::optional<std::string> header(token);
    const std::string bundlePath = "/bundle/" + kProfile + "/c1";
    const Json report = {{"profile_id", kProfile}, {"certificate_id", "c1"}, {"state", "installed"}};

    for (const std::string& needle : {token, kPassPhrase}) {
        std::unique_ptr<panel::CurlClient> client = flow.panel.clientFor(flowLimits());
        heap::arm(needle, kFragment);
        {
            const core::Secret answer = client->receiveSecret(bundlePath, header);
            EXPECT_NE(answer.view().find(kPassPhrase), std::string_view::npos);
            EXPECT_EQ(client->request("/report", header, report), "{}");
            client.reset();
        }
        const std::vector<heap::Hit> hits = heap::disarm();
        EXPECT_GT(heap::blocksScanned(), 100u);
        EXPECT_TRUE(hits.empty()) << hits.size() << " copies of " << needle << ":\n" << described(hits);
    }
    EXPECT_EQ(flow.panel.requests(bundlePath).size(), 2u);
}

// A bundle that is no JSON: the parser's error would quote the text where it stopped, inside
// the pass phrase or just after it.
TEST(HeapSecret, AMalformedBundleLeavesNoCopyOfItsPassPhraseInTheError) {
    const std::string head = R"({"id":"c1","password":")" + kPassPhrase;
    const std::string cases[] = {
        head,                          // the string never ends
        head + "\\q\"}",                // an escape that is none
        head + "\n\"}",                 // a line break inside the string
        head + "\xC3\"}",               // a UTF-8 sequence cut short
        head + R"(\uD83D"})",          // half a surrogate pair
        head + R"(" "p12":"QUJD"})",   // no comma after it
        head + R"("} trailing)",       // text after the document
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(text);
        heap::arm(kPassPhrase, kFragment);
        bool refused = false;
        try {
            (void)panel::Bundle::parse(text);
        } catch (const Json::parse_error& error) {
            refused = std::string_view(error.what()).find(kPassPhrase.substr(0, kFragment)) == std::string_view::npos;
        }
        const std::vector<heap::Hit> hits = heap::disarm();
        EXPECT_TRUE(refused) << "refused with an error that names nothing of the text";
        EXPECT_TRUE(hits.empty()) << hits.size() << " copies of the pass phrase:\n" << described(hits);
    }
}

// The record's text holds the token: written anew and over itself, it leaves no copy behind.
TEST(HeapSecret, WritingTheRecordLeavesNoCopyOfTheToken) {
    const std::string token = "heap-probe:93d0c6b2-record-token";
    testing::TempDir home;
    const core::Path file = home.path() / "support" / "config.json";
    platform::posix::PosixFiles files;
    Json document = {{"token", token}, {"agentId", "agent-1"}, {"mapping", {{kProfile, "Default"}}}};
    for (int i = 0; i < 40; ++i) document["previousOriginRules"]["Profile " + std::to_string(i)] = Json::object();
    const core::Record record(document);

    heap::arm(token, kFragment);
    record.write(files, file);
    record.write(files, file);
    const std::vector<heap::Hit> hits = heap::disarm();

    EXPECT_NE(testing::readFile(file).find(token), std::string::npos);
    EXPECT_GT(heap::blocksScanned(), 0u);
    EXPECT_TRUE(hits.empty()) << hits.size() << " copies of the token:\n" << described(hits);
}

// The keychain password through a pipe, as a script or another program gives it: read from
// standard input with no copy left in the C library's buffer of it. The pipe holds more after
// the password's line, as a buffered read would take it in one go.
TEST(HeapSecret, AKeychainPasswordThroughAPipeLeavesNoCopyInStandardInputsBuffer) {
    int pipe[2];
    ASSERT_EQ(::pipe(pipe), 0);
    const std::string input = kKeychainPassword + "\nnext line\n";
    ASSERT_EQ(::write(pipe[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(pipe[1]);
    const int savedInput = ::dup(STDIN_FILENO);
    ASSERT_EQ(::dup2(pipe[0], STDIN_FILENO), STDIN_FILENO);
    ::close(pipe[0]);

    std::vector<heap::Hit> hits;
    {
        platform::posix::StandardTerminal terminal;
        heap::arm(kKeychainPassword, kFragment);
        {
            core::Secret password;  // where the caller keeps it, wiped as it ends
            EXPECT_TRUE(terminal.readSecret("Contraseña:", [&](std::string_view piece) { password.append(piece); }));
            EXPECT_EQ(password.view(), kKeychainPassword);
        }
        hits = heap::disarm();
        EXPECT_EQ(terminal.readLine(), "next line");
    }
    std::clearerr(stdin);
    ::dup2(savedInput, STDIN_FILENO);
    ::close(savedInput);

    EXPECT_TRUE(hits.empty()) << hits.size() << " copies of the keychain password:\n" << described(hits);
}

// Over HTTP/2 the token's header would go through nghttp2's own header blocks, which nothing
// wipes: to a server that offers it the client still speaks HTTP/1.1, and the token it sends
// leaves no copy.
TEST(HeapSecret, ToAServerOfferingHttp2TheTokenLeavesNoCopy) {
    const std::string token = "heap-probe:e4a1f9c3-http2-token";
    testing::TlsServerOptions offering;
    offering.alpn = {"h2", "http/1.1"};
    testing::TlsServer server(offering);
    auto client = std::make_unique<panel::CurlClient>(server.url(), server.caFile(), flowLimits());
    const std::optional<std::string> header(token);

    heap::arm(token, kFragment);
    {
        EXPECT_EQ(client->request("/plan", header, std::nullopt), "{}");
        client.reset();
    }
    const std::vector<heap::Hit> hits = heap::disarm();

    EXPECT_NE(server.received().find("Authorization: Bearer " + token), std::string::npos);
    EXPECT_EQ(server.selectedProtocol(), "http/1.1");
    EXPECT_GT(heap::blocksScanned(), 100u);
    EXPECT_TRUE(hits.empty()) << hits.size() << " copies of the token:\n" << described(hits);
}

TEST(HeapSecret, APassThatInstallsABundleLeavesNoCopyOfItsPassPhrase) {
    FlowMac flow;
    flow.addChromeProfiles({{"Default", "Persona"}});
    flow.writePairedRecord({{kProfile, "Default"}});
    const testing::TestIdentity identity = flow.panel.issueCertificate("c1", "ANA GARCIA");
    flow.panel.setBundle(kProfile, "c1", identity, kPassPhrase);
    flow.setPlan(Json::array({Json{{"profile_id", kProfile}, {"certificate_id", "c1"}, {"fingerprint", identity.fingerprint}}}));

    heap::arm(kPassPhrase, kFragment);
    const int status = flow.run("sync");
    flow.endProcess();
    const std::vector<heap::Hit> hits = heap::disarm();

    ASSERT_EQ(status, 0) << flow.terminal().joined();
    const auto present = flow.keychainFingerprints();
    ASSERT_NE(std::find(present.begin(), present.end(), identity.fingerprint), present.end()) << "nothing was imported";
    ASSERT_EQ(flow.panel.requests("/bundle/" + kProfile + "/c1").size(), 1u);
    EXPECT_GT(heap::blocksScanned(), 1000u);
    EXPECT_TRUE(hits.empty()) << hits.size() << " copies of the pass phrase:\n" << described(hits);
}

// The keychain password typed at the prompt of an interactive pass: read, used for the key
// whose access needs it, and gone.
TEST(HeapSecret, AnInteractivePassThatAsksForTheKeychainPasswordLeavesNoCopyOfIt) {
    FlowMac flow(FlowOptions{.simulatedChrome = true, .simKeychain = false});
    flow.addChromeProfiles({{"Default", "Persona"}});
    flow.writePairedRecord({{kProfile, "Default"}});
    flow.setPlan(Json::array({flow.assign(kProfile, "c1", "ANA GARCIA")}));
    ASSERT_EQ(flow.run("sync"), 0);
    flow.endProcess();

    // The key loses Chrome's partition (as a key whose access the user changed), so that the
    // next interactive pass must write its access, which the keychain allows with the password.
    platform::fake::MemoryKeychain& keychain = flow.mac.memoryKeychain();
    const std::vector<std::string> keys = keychain.keyNames();
    ASSERT_EQ(keys.size(), 1u);
    platform::Access access = *keychain.accessOf(keys[0]);
    for (platform::AclEntry& entry : access.entries)
        if (std::find(entry.authorizations.begin(), entry.authorizations.end(), platform::kAuthorizationPartitionID) !=
            entry.authorizations.end())
            entry.description = keychain::partitionDescription({"apple:"});
    keychain.setAccess(keys[0], access);
    Json record = flow.record();
    record.erase("chromeAuthorizations");
    flow.writeRecord(record);
    keychain.accessPassword = kKeychainPassword;
    flow.terminal().addSecret(kKeychainPassword);

    heap::arm(kKeychainPassword, kFragment);
    const int status = flow.run("check");
    flow.endProcess();
    const std::vector<heap::Hit> hits = heap::disarm();

    ASSERT_EQ(status, 0) << flow.terminal().joined();
    EXPECT_EQ(flow.terminal().prompts, std::vector<std::string>{std::string(core::messages::kPasswordPrompt)});
    ASSERT_FALSE(keychain.accessWrites.empty());
    EXPECT_EQ(keychain.accessWrites.back().status, 0);
    EXPECT_EQ(keychain.accessWrites.back().length, kKeychainPassword.size());
    EXPECT_TRUE(keychain.accessWrites.back().zeroTerminated);
    EXPECT_EQ(flow.record()["chromeAuthorizations"], (Json{{flow.fingerprintOf("c1"), 1}}));
    EXPECT_TRUE(hits.empty()) << hits.size() << " copies of the keychain password:\n" << described(hits);
}

}  // namespace
}  // namespace vorrel::flows
