// A hostile or broken panel, answer by answer: every row must end the command with a clear
// error code, promptly, with bounded memory, and with nothing lost or created where it does
// not belong on the Mac.

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <functional>
#include <iostream>
#include <thread>

#include "chrome/chrome_component.hpp"
#include "core/base64.hpp"
#include "core/errors.hpp"
#include "core/record.hpp"
#include "fault_world.hpp"
#include "panel/bundle.hpp"
#include "panel/curl_client.hpp"
#include "test_panel/test_panel.hpp"
#include "setup/pairing.hpp"
#include "sync/driver.hpp"
#include "testing/pki.hpp"
#include "testing/temp_dir.hpp"
#include "testing/test_context.hpp"

namespace vorrel::reliability {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kToken = "hostile-token";
const std::string kP1 = "5e1f0000-0000-4000-8000-00000000aaaa";
const std::string kPanelBase = core::kPanelBasePath;

// Answers the plan from a content provider, for what the test panel cannot send: a body that
// streams on far past every limit, or one that drips a byte at a time for minutes.
class StreamingPanel {
public:
    enum class Kind { huge, drip, bigBundles };
    static constexpr std::size_t kHugeBytes = 100u * 1024u * 1024u;
    static constexpr std::size_t kBundleBytes = 15u * 1024u * 1024u;
    static constexpr int kBundles = 100;

    explicit StreamingPanel(Kind kind) : kind_(kind) {
        const testing::TestIdentity identity = authority_.issueServer("localhost");
        testing::writeFile(files_.path() / "server.pem", identity.certificatePem);
        testing::writeFile(files_.path() / "server.key", identity.keyPem);
        testing::writeFile(files_.path() / "ca.pem", authority_.certificatePem());
        server_ = std::make_unique<httplib::SSLServer>((files_.path() / "server.pem").c_str(),
                                                       (files_.path() / "server.key").c_str());
        server_->Get(kPanelBase + "/plan", [this](const httplib::Request&, httplib::Response& response) {
            if (kind_ == Kind::bigBundles) {
                response.set_content(bundlePlan().dump(), "application/json");
                return;
            }
            response.set_chunked_content_provider("application/json", [this](std::size_t, httplib::DataSink& sink) {
                return kind_ == Kind::huge ? streamHuge(sink) : drip(sink);
            });
        });
        // Each bundle: a valid start, then 15 MiB of padding in a string member.
        server_->Get(kPanelBase + R"(/bundle/.*)", [this](const httplib::Request&, httplib::Response& response) {
            ++bundleRequests_;
            response.set_chunked_content_provider("application/json", [this](std::size_t, httplib::DataSink& sink) {
                const std::string chunk(1024 * 1024, 'p');
                std::size_t written = 0;
                const std::string start = R"({"id":"c","padding":")";
                if (!sink.write(start.data(), start.size())) return false;
                while (written < kBundleBytes && !stopping_) {
                    if (!sink.write(chunk.data(), chunk.size())) return false;
                    written += chunk.size();
                    sent_ += chunk.size();
                }
                sink.write("\"}", 2);
                sink.done();
                return true;
            });
        });
        port_ = server_->bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_->listen_after_bind(); });
        while (!server_->is_running()) std::this_thread::sleep_for(1ms);
    }
    ~StreamingPanel() {
        stopping_ = true;
        server_->stop();
        thread_.join();
    }
    std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + kPanelBase; }
    std::string caFile() const { return (files_.path() / "ca.pem").string(); }
    std::size_t sent() const { return sent_; }
    int bundleRequests() const { return bundleRequests_; }
    // The plan of the bundles kind: one assignment for each of kBundles profiles.
    static Json bundlePlan() {
        Json assignments = Json::array();
        for (int i = 0; i < kBundles; ++i)
            assignments.push_back({{"profile_id", profileId(i)}, {"certificate_id", "c"}, {"fingerprint", "f"}});
        return {{"assignments", assignments}, {"releases", Json::array()}};
    }
    static std::string profileId(int i) {
        char id[40];
        std::snprintf(id, sizeof id, "5e1f0000-0000-4000-8000-%012d", i);
        return id;
    }

private:
    bool streamHuge(httplib::DataSink& sink) {
        const std::string chunk(1024 * 1024, ' ');
        if (sent_ == 0 && !sink.write("[", 1)) return false;
        while (sent_ < kHugeBytes && !stopping_) {
            if (!sink.write(chunk.data(), chunk.size())) return false;
            sent_ += chunk.size();
        }
        sink.write("]", 1);
        sink.done();
        return true;
    }
    bool drip(httplib::DataSink& sink) {
        const auto until = std::chrono::steady_clock::now() + 5min;
        if (!sink.write("[", 1)) return false;
        while (std::chrono::steady_clock::now() < until && !stopping_) {
            if (!sink.write(" ", 1)) return false;
            ++sent_;
            std::this_thread::sleep_for(20ms);
        }
        sink.done();
        return true;
    }

    Kind kind_;
    testing::TestAuthority authority_{"Streaming Panel CA"};
    testing::TempDir files_{"vorrel-streaming-panel-"};
    std::unique_ptr<httplib::SSLServer> server_;
    int port_ = 0;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> sent_{0};
    std::atomic<int> bundleRequests_{0};
};

// The real client, each "/report" taking `perReport` of the fake clock's time, as a panel that
// answers reports slowly would.
class SlowReports : public panel::Client {
public:
    SlowReports(std::unique_ptr<panel::Client> inner, platform::fake::FakeClock& clock, std::chrono::seconds perReport)
        : inner_(std::move(inner)), clock_(clock), perReport_(perReport) {}
    std::string request(const std::string& path, const std::optional<std::string>& token,
                        const std::optional<Json>& body) override {
        if (path == "/report") clock_.advance(perReport_);
        return inner_->request(path, token, body);
    }
    core::Secret receiveSecret(const std::string& path, const std::optional<std::string>& token) override {
        return inner_->receiveSecret(path, token);
    }

private:
    std::unique_ptr<panel::Client> inner_;
    platform::fake::FakeClock& clock_;
    std::chrono::seconds perReport_;
};

// A Mac of fakes whose panel client is the real one, talking HTTPS to the test panel (or to
// whatever server a row chooses).
struct Bench {
    Bench() {
        limits.requestTimeout = 5s;
        limits.requestWait = 6s;
        writeText(mac.executable, "#!/bin/sh\n");
        chromeProfiles({{"Default", "Personal"}, {"Profile 1", "1"}, {"Profile 2", "2"}, {"Profile 3", "3"}});
    }

    core::Context& context() {
        if (!context_) {
            mac.panel = std::make_unique<panel::CurlClient>(server.value_or(panel.url()),
                                                            caFile.empty() ? panel.caFile() : caFile, limits);
            if (slowReports.count() > 0)
                mac.panel = std::make_unique<SlowReports>(std::move(mac.panel), mac.clock, slowReports);
            context_ = &mac.context();
        }
        return *context_;
    }

    Path chromeRoot() const { return mac.home / core::kChromeFolder; }
    Path support() const { return mac.home / core::kSupportFolder; }
    Path configURL() const { return support() / "config.json"; }

    void chromeProfiles(const std::vector<std::pair<std::string, std::string>>& profiles) {
        Json cache = Json::object();
        for (const auto& [folder, name] : profiles) {
            cache[folder] = {{"name", name}};
            writeText(chromeRoot() / folder / chrome::kPreferences,
                      Json{{"profile", {{"name", name}}}, {"browser", {{"has_seen_welcome_page", true}}}}.dump(3));
            writeText(chromeRoot() / folder / "History", "history of " + folder);
        }
        writeText(chromeRoot() / chrome::kLocalState, Json{{"profile", {{"info_cache", cache}}}}.dump(3));
    }

    void paired(const Json& extra = Json::object()) {
        Json record = {{"token", kToken}, {"agentId", "agent-1"}, {"mapping", {{kP1, "Profile 1"}}}};
        for (const auto& [key, value] : extra.items()) record[key] = value;
        fs::create_directories(support());
        writeText(configURL(), core::serialize(record));
        panel.acceptToken(kToken);
    }

    // The panel assigns P1 the certificate `certificateId` and serves its bundle.
    Json assign(const std::string& certificateId) {
        const auto identity = panel.issueCertificate(certificateId, "Holder " + certificateId);
        panel.setBundle(kP1, certificateId, identity, "frase-1");
        const Json assignment = {{"profile_id", kP1}, {"certificate_id", certificateId}, {"fingerprint", identity.fingerprint}};
        panel.setPlan({{"assignments", Json::array({assignment})}, {"releases", Json::array()}});
        return assignment;
    }
    // Serves `bundle` as the bundle of the certificate assigned to P1.
    void serveBundle(const Json& bundle) {
        assign("c-1");
        panel.setBundleAnswer(kP1, "c-1", bundle);
    }
    Json validBundle() {
        const auto identity = panel.issueCertificate("c-1", "Holder c-1");
        return panel::TestPanel::bundleFor("c-1", identity, "frase-1");
    }

    // `count` panel profiles, each mapped to a Chrome profile of its own and assigned a
    // certificate of its own, whose bundle `shape` may change before it is served.
    void manyProfiles(int count, const std::function<void(Json&)>& shape = [](Json&) {}) {
        std::vector<std::pair<std::string, std::string>> profiles;
        Json mapping = Json::object();
        Json assignments = Json::array();
        for (int i = 0; i < count; ++i) {
            const std::string folder = "Profile " + std::to_string(i + 1);
            const std::string profileId = StreamingPanel::profileId(i);
            const std::string certificateId = "c-" + std::to_string(i);
            profiles.push_back({folder, std::to_string(i + 1)});
            mapping[profileId] = folder;
            const auto identity = panel.issueCertificate(certificateId, "Holder " + std::to_string(i));
            Json bundle = panel::TestPanel::bundleFor(certificateId, identity, "frase-1");
            shape(bundle);
            panel.setBundleAnswer(profileId, certificateId, bundle);
            assignments.push_back({{"profile_id", profileId}, {"certificate_id", certificateId}, {"fingerprint", identity.fingerprint}});
        }
        chromeProfiles(profiles);
        paired({{"mapping", mapping}});
        panel.setPlan({{"assignments", assignments}, {"releases", Json::array()}});
    }

    void enrollment(const Json& profiles) {
        panel::Enrollment enrollment;
        enrollment.token = kToken;
        enrollment.profiles = profiles;
        panel.addEnrollment("CODE-1", enrollment);
        mac.terminal.addInput("CODE-1");
    }

    void chromeRuns() {
        mac.fakeApplications().running.push_back({4242, chrome::kChromeBundleIdentifier});
        mac.fakeProcesses().setArguments(4242, {"/Applications/Google Chrome.app/Contents/MacOS/Google Chrome"});
    }

    // The panel outlives the Mac, whose client holds a connection to it.
    panel::TestPanel panel;
    testing::TestMac mac;
    core::Limits limits;
    std::optional<std::string> server;
    std::string caFile;
    std::chrono::seconds slowReports{0};

private:
    core::Context* context_ = nullptr;
};

struct Hostile {
    std::string name;
    std::string command;  // "check" or "setup"
    std::function<void(Bench&)> arrange;
    std::string expected;  // the code the command fails with
    std::function<void(Bench&)> verify = [](Bench&) {};
    std::chrono::seconds promptly = 15s;
    // The command fails, yet after an installation that did succeed: its rules are written.
    bool installsDespiteFailure = false;
};

// The code a command ends with: the failure's code, or "profile_error" for a failure without one
// (as the command entry shows it), or "success".
std::string runCommand(Bench& bench, const std::string& command) {
    try {
        if (command == "setup") setup::setup(bench.context());
        else sync::sync(bench.context(), true);
        return "success";
    } catch (const std::exception&) {
        return core::wireText(core::codeOf(std::current_exception()));
    }
}

long peakKilobytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// --- PKCS#12 files that cost more than they are worth ---------------------------------------

// A real file whose MAC claims 2^31-1 iterations: checking it would take minutes.
std::string iterationBomb() {
    testing::TestAuthority authority("Bomb CA");
    return testing::withMacIterations(testing::pkcs12(authority.issueClient("Holder c-1"), "frase-1"), 0x7fffffff);
}

// ASN.1 nested as deep as the size limit allows.
std::string nestingBomb() {
    std::string bytes;
    for (int i = 0; i < 60000; ++i) bytes += "\x30\x80";
    return bytes;
}

Json bundleWithFile(Bench& bench, const std::string& file) {
    Json bundle = bench.validBundle();
    bundle["p12"] = core::encodeBase64(file);
    return bundle;
}

// --- what must hold after every row ----------------------------------------------------------

std::vector<std::string> soundness(Bench& bench, const Snapshot& before, const Snapshot& after, bool paired,
                                   bool succeeded) {
    std::vector<std::string> problems;
    const Path root = bench.mac.root.path();
    const std::string chrome = fs::relative(bench.chromeRoot(), root).string() + "/";
    const std::string support = fs::relative(bench.support(), root).string() + "/";
    const std::string agents = "home/Library/LaunchAgents";

    // Chrome's files: all there, byte for byte (a pass that succeeded has written its rules).
    for (const auto& [path, entry] : before.entries)
        if (path.starts_with(chrome) && (!after.entries.contains(path) || after.entries.at(path) != entry) &&
            !(succeeded && path.ends_with("/" + std::string(chrome::kPreferences))))
            problems.push_back("Chrome's " + path + " changed or went");
    // Nothing new outside the agent's own places.
    for (const auto& [path, entry] : after.entries)
        if (!before.entries.contains(path) && !(path + "/").starts_with(support) && !path.starts_with(agents) &&
            !path.starts_with("tmp"))
            problems.push_back("created " + path);
    // The record: parses; a paired Mac keeps its token and mapping.
    std::optional<Json> record;
    if (fs::exists(bench.configURL())) {
        try {
            record = core::parseJson(testing::readFile(bench.configURL()));
        } catch (const std::exception&) {
            problems.push_back("config.json does not parse");
        }
    }
    if (paired) {
        const Json old = core::parseJson(*before.bytes(fs::relative(bench.configURL(), root).string()));
        if (!record || core::stringMember(*record, "token") != core::stringMember(old, "token"))
            problems.push_back("the token is gone");
        else if ((*record)["mapping"] != old["mapping"]) problems.push_back("the mapping changed");
    }
    // The keychain: nothing new that the agent does not own.
    std::set<std::string> owned;
    if (record)
        for (const Json& entry : core::listMember(*record, "ownedCertificates"))
            if (entry.is_string()) owned.insert(entry.get<std::string>());
    for (const std::string& fingerprint : fingerprintsIn(bench.mac.memoryKeychain()))
        if (std::find(before.keychain.begin(), before.keychain.end(), fingerprint) == before.keychain.end() &&
            !owned.contains(fingerprint))
            problems.push_back("an identity entered the keychain outside the agent's ownership");
    return problems;
}

std::vector<Hostile> hostileAnswers() {
    std::vector<Hostile> rows = {
        {"plan body of 100 MiB", "check",
         [](Bench& b) {
             b.paired();
             b.limits.requestTimeout = 20s;
             b.limits.requestWait = 20s;
         },
         "answer_too_large"},
        {"plan body that drips for minutes", "check",
         [](Bench& b) {
             b.paired();
             b.limits.requestTimeout = 1s;
             b.limits.requestWait = 1s;
         },
         "connection_error", [](Bench&) {}, 5s},
        {"100 bundles of 15 MiB each", "check",
         [](Bench& b) {
             std::vector<std::pair<std::string, std::string>> profiles;
             Json mapping = Json::object();
             for (int i = 0; i < StreamingPanel::kBundles; ++i) {
                 profiles.push_back({"Profile " + std::to_string(i + 1), std::to_string(i + 1)});
                 mapping[StreamingPanel::profileId(i)] = "Profile " + std::to_string(i + 1);
             }
             b.chromeProfiles(profiles);
             b.paired({{"mapping", mapping}});
         },
         "answer_too_large",
         [](Bench& b) { EXPECT_FALSE(core::parseJson(testing::readFile(b.configURL())).contains("installed")); }},
        // Every bundle is held until the imports: 70 files of the largest size are more than one
        // transaction holds, and it ends before anything is imported.
        {"70 bundles of the largest PKCS#12 file", "check",
         [](Bench& b) {
             b.manyProfiles(70, [](Json& bundle) {
                 bundle["p12"] = core::encodeBase64(std::string(panel::kMaxPkcs12Bytes, '\x30'));
             });
         },
         "answer_too_large",
         [](Bench& b) {
             EXPECT_TRUE(fingerprintsIn(b.mac.memoryKeychain()).empty()) << "nothing is imported";
             const auto reports = b.panel.bodies("/report");
             EXPECT_EQ(reports.size(), 70u);
             for (const Json& report : reports) EXPECT_EQ(report["detailCode"], "profile_error");
         },
         60s},
        // Each bundle near its endpoint's limit: held all at once they would take some 90 MB.
        {"100 valid bundles of 900 KB each", "check",
         [](Bench& b) {
             b.manyProfiles(StreamingPanel::kBundles, [](Json& bundle) { bundle["padding"] = std::string(900 * 1000, 'p'); });
         },
         "success",
         [](Bench& b) {
             EXPECT_EQ(core::parseJson(testing::readFile(b.configURL()))["installed"].size(),
                       static_cast<std::size_t>(StreamingPanel::kBundles));
         },
         60s},
        {"plan of 5 million empty entries", "check",
         [](Bench& b) {
             b.paired();
             std::string plan = "{\"assignments\":[";
             for (int i = 0; i < 5'000'000; ++i) plan += i == 0 ? "{}" : ",{}";
             b.panel.force("/plan", 200, plan + "]}");
         },
         "answer_too_large", [](Bench& b) { EXPECT_TRUE(b.panel.requests("/report").empty()); }},
        {"plan of 3.5 million values within its size", "check",
         [](Bench& b) {
             b.paired();
             std::string plan = "{\"releases\":[";
             for (int i = 0; i < 3'500'000; ++i) plan += i == 0 ? "0" : ",0";
             b.panel.force("/plan", 200, plan + "]}");
         },
         "answer_too_large"},
        {"plan of 10,001 entries", "check",
         [](Bench& b) {
             b.paired();
             Json assignments = Json::array();
             for (int i = 0; i < 10'001; ++i) assignments.push_back(Json::object());
             b.panel.setPlan({{"assignments", assignments}, {"releases", Json::array()}});
         },
         "answer_too_large", [](Bench& b) { EXPECT_TRUE(b.panel.requests("/report").empty()); }},
        {"assignments of profiles not mapped on this Mac", "check",
         [](Bench& b) {
             b.paired();
             const Json mine = b.assign("c-1");
             const Json stranger = {{"profile_id", "9e1f0000-0000-4000-8000-00000000ffff"},
                                    {"certificate_id", "c-2"},
                                    {"fingerprint", "f"}};
             b.panel.setPlan({{"assignments", Json::array({stranger, mine})}, {"releases", Json::array()}});
         },
         "profile_error",
         [](Bench& b) {
             const auto reports = b.panel.bodies("/report");
             ASSERT_EQ(reports.size(), 2u);
             EXPECT_EQ(reports[0]["profileId"], "9e1f0000-0000-4000-8000-00000000ffff");
             EXPECT_EQ(reports[0]["detailCode"], "profile_error");
             EXPECT_EQ(reports[1]["profileId"], kP1);
             EXPECT_EQ(reports[1]["state"], "installed");
         },
         15s, true},
        // A slow but live panel is served to the end of the pass: no report is dropped.
        {"every report answered slowly", "check",
         [](Bench& b) {
             b.manyProfiles(8);
             b.panel.setRestart(false);
             b.chromeRuns();
             b.slowReports = 30s;  // 8 reports: four minutes of the pass's clock
         },
         "success",
         [](Bench& b) {
             EXPECT_EQ(b.panel.requests("/report").size(), 8u) << "every report is sent";
             EXPECT_EQ(b.panel.requests("/restart").size(), 1u);
         }},
        {"plan with invalid UTF-8", "check",
         [](Bench& b) {
             b.paired();
             b.panel.force("/plan", 200, "{\"assignments\":[{\"profile_id\":\"\xc3\x28\",\"certificate_id\":\"\xff\"}]}");
         },
         "profile_error"},
        {"plan that is not JSON", "check",
         [](Bench& b) {
             b.paired();
             b.panel.force("/plan", 200, "{\"assignments\": [{\"profile_id\": ");
         },
         "profile_error"},
        {"plan nested 100000 levels deep", "check",
         [](Bench& b) {
             b.paired();
             b.panel.force("/plan", 200, "{\"assignments\":" + std::string(100000, '[') + std::string(100000, ']') + "}");
         },
         "profile_error"},
        {"bundle nested 100000 levels deep", "check",
         [](Bench& b) {
             b.paired();
             b.assign("c-1");
             b.panel.force("/bundle/" + kP1 + "/c-1", 200, std::string(100000, '{'));
         },
         "profile_error"},
        {"numbers where strings belong in the plan", "check",
         [](Bench& b) {
             b.paired();
             b.panel.setPlan({{"assignments", Json::array({{{"profile_id", 1}, {"certificate_id", 2}, {"fingerprint", 3}}})},
                              {"releases", Json::array()}});
         },
         "profile_error",
         [](Bench& b) {
             const auto reports = b.panel.bodies("/report");
             ASSERT_EQ(reports.size(), 1u);
             EXPECT_EQ(reports[0]["profileId"], 1) << "the ids are reported as received";
             EXPECT_EQ(reports[0]["state"], "error");
         }},
        {"numbers where strings belong in a release", "check",
         [](Bench& b) {
             b.paired();
             b.panel.setPlan({{"assignments", Json::array()},
                              {"releases", Json::array({{{"profile_id", kP1},
                                                         {"certificate_id", 2},
                                                         {"fingerprint", 3},
                                                         {"release_token", 4}}})}});
         },
         "plan_changed"},
        {"numbers where strings belong in a bundle", "check",
         [](Bench& b) {
             b.paired();
             b.serveBundle({{"id", 7}, {"fingerprint", 8}, {"subjectCN", 9}, {"p12", 10}, {"password", 11}});
         },
         "plan_changed"},
        {"numbers where strings belong in the enrollment", "setup",
         [](Bench& b) {
             b.panel.force("/enroll", 200, R"({"token":12345,"profiles":[{"id":1,"label":2}]})");
             b.mac.terminal.addInput("CODE-1");
         },
         "pairing_error", [](Bench& b) { EXPECT_FALSE(fs::exists(b.configURL())) << "no record of a pairing that failed"; }},
        {"profile ids with \"../\", \"/\" and NUL from the enrollment", "setup",
         [](Bench& b) {
             b.enrollment(Json::array({{{"id", "../../../../escape"}, {"label", "Perfil 1"}},
                                       {{"id", "a/b"}, {"label", "Perfil 2"}},
                                       {{"id", std::string("nul\0id", 6)}, {"label", "Perfil 3"}}}));
         },
         "migration_error",
         [](Bench& b) {
             EXPECT_FALSE(fs::exists(b.support() / "Chrome Profiles")) << "no data directory is made for them";
             EXPECT_FALSE(fs::exists(b.support() / "profile-migration-backup.json"));
         }},
        {"token with CR/LF from the enrollment", "setup",
         [](Bench& b) {
             b.mac.terminal.addInput("CODE-1");
             b.panel.force("/enroll", 200,
                           Json{{"token", "t\r\nX-Injected: 1"}, {"profiles", Json::array({{{"id", kP1}, {"label", "1"}}})}}
                               .dump());
         },
         "pairing_error", [](Bench& b) { EXPECT_FALSE(fs::exists(b.configURL())); }},
        {"token with CR/LF in the record", "check",
         [](Bench& b) {
             b.paired({{"token", "hostile-token\r\nX-Injected: 1"}});
             b.panel.acceptToken("hostile-token\r\nX-Injected: 1");
         },
         "pairing_error",
         [](Bench& b) { EXPECT_TRUE(b.panel.requests().empty()) << "nothing is sent with such a token"; }},
        {"agent id of 100 KiB from the enrollment", "setup",
         [](Bench& b) {
             b.mac.terminal.addInput("CODE-1");
             b.panel.force("/enroll", 200,
                           Json{{"token", kToken}, {"id", std::string(100 * 1024, 'i')},
                                {"profiles", Json::array({{{"id", kP1}, {"label", "1"}}})}}
                               .dump());
         },
         "pairing_error", [](Bench& b) { EXPECT_FALSE(fs::exists(b.configURL())); }},
        {"profile label of 100 KiB from the enrollment", "setup",
         [](Bench& b) {
             b.enrollment(Json::array({{{"id", kP1}, {"label", std::string(100 * 1024, 'l')}}}));
             b.mac.terminal.addInput("2");
         },
         "profile_error", [](Bench& b) { EXPECT_FALSE(fs::exists(b.configURL())); }},
        {"terminal sequences in labels, machine names and Chrome profile names", "setup",
         [](Bench& b) {
             b.chromeProfiles({{"Default", "Personal\x1b[2J"}, {"Profile 1", "Casa\x1b]0;owned\x07"}});
             b.enrollment(Json::array(
                 {{{"id", kP1}, {"label", "Perfil\x1b[1A\x1b[2K 1"}, {"machine", "Mac\xc2\x9b" "31m"}}}));
         },
         "profile_error",
         [](Bench& b) {
             const std::string shown = b.mac.terminal.joined();
             EXPECT_EQ(shown.find('\x1b'), std::string::npos) << shown;
             EXPECT_EQ(shown.find('\x07'), std::string::npos) << shown;
             EXPECT_EQ(shown.find("\xc2\x9b"), std::string::npos) << shown;
             EXPECT_NE(shown.find("Casa\xEF\xBF\xBD]0;owned\xEF\xBF\xBD"), std::string::npos) << shown;
         }},
        {"a dangling symbolic link as Preferences at pairing", "setup",
         [](Bench& b) {
             const Path preferences = b.chromeRoot() / "Profile 1" / chrome::kPreferences;
             fs::remove(preferences);
             fs::create_symlink(b.mac.root.path() / "elsewhere" / "Preferences", preferences);
             b.enrollment(Json::array({{{"id", kP1}, {"label", "Perfil 1"}}}));
         },
         "profile_error", [](Bench& b) { EXPECT_FALSE(fs::exists(b.configURL())); }},
        {"a FIFO as Local State at pairing", "setup",
         [](Bench& b) {
             fs::remove(b.chromeRoot() / chrome::kLocalState);
             ASSERT_EQ(::mkfifo((b.chromeRoot() / chrome::kLocalState).c_str(), 0600), 0);
             b.enrollment(Json::array({{{"id", kP1}, {"label", "Perfil 1"}}}));
         },
         "profile_error", [](Bench& b) { EXPECT_FALSE(fs::exists(b.configURL())); }},
        {"a FIFO as Preferences", "check",
         [](Bench& b) {
             b.paired();
             b.assign("c-1");
             const Path preferences = b.chromeRoot() / "Profile 1" / chrome::kPreferences;
             fs::remove(preferences);
             ASSERT_EQ(::mkfifo(preferences.c_str(), 0600), 0);
         },
         "profile_error"},
        {"a sparse Preferences of 8 GiB", "check",
         [](Bench& b) {
             b.paired();
             b.assign("c-1");
             fs::resize_file(b.chromeRoot() / "Profile 1" / chrome::kPreferences, 8ull * 1024 * 1024 * 1024);
         },
         "profile_error"},
        {"a non-UUID profile id where a data directory is built", "check",
         [](Bench& b) {
             fs::create_directories(b.support() / "Chrome Profiles");
             writeText(b.configURL(), core::serialize(Json{{"token", kToken},
                                                           {"isolationVersion", 1},
                                                           {"mapping", {{"profile-one", "Profile 1"}}}}));
             b.panel.acceptToken(kToken);
         },
         "profile_error",
         [](Bench& b) { EXPECT_TRUE(fs::is_empty(b.support() / "Chrome Profiles")); }},
        {"restart id with \"/\"", "check",
         [](Bench& b) {
             b.paired();
             b.assign("c-1");
             b.chromeRuns();
             b.panel.force("/restart", 200, R"({"ready":true,"id":"../../enroll"})");
         },
         "connection_error",
         [](Bench& b) {
             EXPECT_FALSE(b.mac.fakeApplications().running.empty()) << "Chrome is not quit for a restart the panel cannot hear of";
             EXPECT_FALSE(core::parseJson(testing::readFile(b.configURL())).contains("chromeRestartId"));
         }},
        {"PKCS#12 bomb: a file over the size limit", "check",
         [](Bench& b) {
             b.paired();
             b.serveBundle(bundleWithFile(b, std::string(300 * 1024, '\x30')));
         },
         "certificate_error"},
        {"PKCS#12 bomb: nested 60000 levels deep", "check",
         [](Bench& b) {
             b.paired();
             b.serveBundle(bundleWithFile(b, nestingBomb()));
         },
         "keychain_error"},
        {"PKCS#12 bomb: 2^31 iterations", "check",
         [](Bench& b) {
             b.paired();
             b.serveBundle(bundleWithFile(b, iterationBomb()));
         },
         "certificate_error", [](Bench&) {}, 10s},
        {"PKCS#12 file holding another certificate than the bundle names", "check",
         [](Bench& b) {
             b.paired();
             testing::TestAuthority elsewhere("Elsewhere CA");
             b.serveBundle(bundleWithFile(b, testing::pkcs12(elsewhere.issueClient("Holder c-1"), "frase-1")));
         },
         "keychain_error"},
        {"redirect to another host", "check",
         [](Bench& b) {
             b.paired();
             static std::unique_ptr<panel::TestPanel> other;
             panel::TestPanelOptions sameAuthority;
             sameAuthority.authority = b.panel.authority();
             other = std::make_unique<panel::TestPanel>(sameAuthority);
             other->acceptToken(kToken);
             other->force("/plan", 200, R"({"assignments":[],"releases":[]})");
             b.panel.redirect("/plan", other->url("localhost") + "/plan");
         },
         "connection_error"},
        {"server certificate from another CA", "check",
         [](Bench& b) {
             b.paired();
             static testing::TestAuthority stranger("Stranger CA");
             static testing::TempDir anchors;
             testing::writeFile(anchors.path() / "ca.pem", stranger.certificatePem());
             b.caFile = (anchors.path() / "ca.pem").string();
         },
         "connection_error"},
    };
    for (const char* id : {"c?x=1", "c#top", "%2e%2e", "../c", "c d", "c\x7f"}) {
        rows.push_back({std::string("certificate id \"") + id + "\"", "check",
                        [id](Bench& b) {
                            b.paired();
                            b.panel.setPlan({{"assignments",
                                              Json::array({{{"profile_id", kP1}, {"certificate_id", id}, {"fingerprint", "f"}}})},
                                             {"releases", Json::array()}});
                        },
                        "connection_error",
                        [](Bench& b) {
                            for (const std::string& path : b.panel.paths())
                                EXPECT_FALSE(path.starts_with("/bundle")) << "no bundle request left the Mac: " << path;
                        }});
    }
    // Ids as real panels make them stand in a path segment as they are.
    for (const char* id : {"c+2", "r=1", "a:b"}) {
        rows.push_back({std::string("certificate id \"") + id + "\" of a real panel", "check",
                        [id](Bench& b) {
                            b.paired();
                            const auto identity = b.panel.issueCertificate(id, "Holder c-1");
                            b.panel.setBundle(kP1, id, identity, "frase-1");
                            b.panel.setPlan({{"assignments", Json::array({{{"profile_id", kP1},
                                                                           {"certificate_id", id},
                                                                           {"fingerprint", identity.fingerprint}}})},
                                             {"releases", Json::array()}});
                        },
                        "success",
                        [id](Bench& b) {
                            EXPECT_EQ(core::parseJson(testing::readFile(b.configURL()))["installed"][kP1], id);
                        }});
    }
    return rows;
}

void PrintTo(const Hostile& row, std::ostream* out) { *out << row.name; }

class HostilePanel : public ::testing::TestWithParam<Hostile> {};

TEST_P(HostilePanel, EndsWithAClearCodeAndLosesNothing) {
    const Hostile& row = GetParam();
    Bench bench;
    std::unique_ptr<StreamingPanel> streaming;
    if (row.name.starts_with("plan body") || row.name.starts_with("100 bundles")) {
        streaming = std::make_unique<StreamingPanel>(row.name.find("drips") != std::string::npos ? StreamingPanel::Kind::drip
                                                     : row.name.starts_with("100") ? StreamingPanel::Kind::bigBundles
                                                                                   : StreamingPanel::Kind::huge);
        bench.server = streaming->url();
        bench.caFile = streaming->caFile();
    }
    row.arrange(bench);
    const bool paired = fs::exists(bench.configURL());
    const Snapshot before = snapshotOf(bench.mac.root.path(), bench.mac.memoryKeychain());

    const long peakBefore = peakKilobytes();
    const auto start = std::chrono::steady_clock::now();
    const std::string code = runCommand(bench, row.command);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const long grownKilobytes = peakKilobytes() - peakBefore;

    EXPECT_EQ(code, row.expected);
    // A guard against work without bound, far above what each row takes in an ordinary build.
    // Under AddressSanitizer every allocation costs several times more (100 large bundles take
    // a minute on a busy machine), so there the time says little.
    if (!kAddressSanitizer) {
        EXPECT_LT(elapsed, row.promptly);
    }
    // The client stops reading at its cap: the panel gets to send little more than that. (Peak
    // memory says the same in an ordinary build; AddressSanitizer keeps freed blocks in
    // quarantine, so there it says little.)
    if (streaming) {
        EXPECT_LT(streaming->sent(), 2 * panel::kMaxResponseBytes + 4 * 1024 * 1024);
    }
    if (!kAddressSanitizer) {
        EXPECT_LT(grownKilobytes, 64 * 1024) << "memory of the process grew by " << grownKilobytes << " KiB";
    }
    for (const std::string& problem :
         soundness(bench, before, snapshotOf(bench.mac.root.path(), bench.mac.memoryKeychain()), paired,
                   code == "success" || row.installsDespiteFailure))
        ADD_FAILURE() << problem;
    row.verify(bench);
    std::cout << "[hostile] " << row.name << " -> " << code << " in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() << " ms, peak memory +"
              << grownKilobytes / 1024 << " MiB" << (streaming ? ", " + std::to_string(streaming->sent()) + " bytes sent" : "")
              << std::endl;
}

std::string rowName(const ::testing::TestParamInfo<Hostile>& info) { return testName(info.index, info.param.name); }

INSTANTIATE_TEST_SUITE_P(Answers, HostilePanel, ::testing::ValuesIn(hostileAnswers()), rowName);

}  // namespace
}  // namespace vorrel::reliability
