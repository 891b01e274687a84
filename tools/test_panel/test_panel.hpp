#pragma once
// An HTTPS panel for tests and the demo, running in the process that creates it.
//
// The constructor starts a TLS server (cpp-httplib over OpenSSL) on 127.0.0.1 in a background
// thread, with a certificate for "localhost" and 127.0.0.1 issued by a test CA made at start;
// the destructor stops it. It serves every endpoint of the agent's protocol under the base path
// "/api/vorrel-original/certificate-agent" from a scripted state and records every request it
// receives. All methods are safe to call from the test's thread while the server runs.
//
// Answers, in this order of precedence:
//   - a delay set on the path first holds back whatever answer (cut short when the panel stops);
//     a delay on the test's clock (setClockDelay) moves that clock on instead;
//   - a scripted answer forced on the path (force / redirect) is sent as it is;
//   - otherwise the endpoint answers:
//      POST /enroll {"code"}          → {"token","profiles","id"} of the enrollment for the code,
//                                       whose token becomes accepted; unknown code → 401;
//                                       no string "code" → 400
//      every other endpoint first checks "Authorization: Bearer <token>" against the accepted
//      tokens: missing or unknown → 401
//      GET  /plan                     → the plan (default {"assignments":[],"releases":[]})
//      GET  /bundle/<profile>/<cert>  → the bundle set for that pair; none → 404
//      POST /report, /released        → {}
//      POST /restart                  → {"ready":true,"id":<id>} when ready, else {"ready":false}
//      POST /restart/<id>/closing | /cancel | /finished → {}
//      anything else                  → 404 (a known path with another method → 405)
// Paths are compared as received on the wire (not percent-decoded) and relative to the base
// path: "/plan", "/bundle/p/c". A request outside the base path is logged with its full path.
//
// Idle kept-alive connections are held for kKeepAliveSeconds; a panel destroyed while a client
// still holds one waits at most that long.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/context.hpp"
#include "core/json.hpp"
#include "panel/curl_client.hpp"
#include "testing/pki.hpp"
#include "testing/temp_dir.hpp"

namespace httplib {
class SSLServer;
struct Request;
struct Response;
}  // namespace httplib

namespace vorrel::panel {

inline constexpr int kKeepAliveSeconds = 2;

// One request as the panel received it.
struct RecordedRequest {
    std::string method;                          // "GET", "POST", …
    std::string path;                            // raw, relative to the base path ("/plan"), no query
    std::string target;                          // the request line's target as sent (full path, query)
    std::map<std::string, std::string> headers;  // names in lower case; repeated headers joined by ", "
    std::string body;
    int remotePort = 0;                          // the client's port: one per TCP connection

    // The header's value, the name compared without case; none when absent.
    std::optional<std::string> header(const std::string& name) const;
    // The body parsed as JSON (throws nlohmann::json::parse_error when it is not).
    core::Json json() const;
    // {"method","path","target","headers","body","remotePort"}
    core::Json toJson() const;
};

// What "/enroll" answers for one pairing code. Codes stay valid after use.
struct Enrollment {
    std::string token;
    core::Json profiles = core::Json::array();  // [{"id","label","machine"?}, …]
    core::Json agentId = "agent-1";             // answered as "id"
};

// A fixed answer for a path, sent instead of the endpoint's own.
struct ScriptedAnswer {
    int status = 200;
    std::string body;  // sent byte for byte (may be empty or not JSON)
    std::string contentType = "application/json";
    std::map<std::string, std::string> headers;  // e.g. {"Location", "https://…"}
    int times = -1;                              // requests it answers before it lapses; -1: until cleared
};

struct TestPanelOptions {
    int port = 0;  // 0: a free port
    // The CA that issues the server certificate; a new one when null. Two panels sharing one
    // CA trust each other's certificates (redirect tests).
    std::shared_ptr<testing::TestAuthority> authority;
    // False: the server certificate names "localhost" in its common name only, without a
    // subjectAltName (a certificate every current client refuses).
    bool subjectAltName = true;
};

class TestPanel {
public:
    explicit TestPanel(TestPanelOptions options = {});
    ~TestPanel();
    TestPanel(const TestPanel&) = delete;
    TestPanel& operator=(const TestPanel&) = delete;

    // "https://127.0.0.1:PORT/api/vorrel-original/certificate-agent"; `host` replaces 127.0.0.1
    // (the certificate also holds "localhost").
    std::string url() const;
    std::string url(const std::string& host) const;
    int port() const { return port_; }
    // The PEM file of the CA (and its text), for CurlClient's caFile.
    std::string caFile() const;
    const std::string& caPem() const;
    std::shared_ptr<testing::TestAuthority> authority() const { return authority_; }
    // TLS connections accepted so far (handshakes started).
    int connections() const;
    // A client of this panel trusting its CA.
    std::unique_ptr<CurlClient> clientFor(const core::Limits& limits = {}) const;

    // --- scripted state -------------------------------------------------------------------
    void addEnrollment(const std::string& code, const Enrollment& enrollment);
    void acceptToken(const std::string& token);
    void revokeToken(const std::string& token);
    // Replaces the accepted tokens.
    void setTokens(const std::vector<std::string>& tokens);

    void setPlan(const core::Json& plan);
    core::Json plan() const;

    // The bundle for (profile, certificate): {"id": certificateId, "fingerprint", "subjectCN",
    // "issuerCN" of the identity, "p12": Base64 of a PKCS#12 of it encrypted with `password`,
    // "password"}.
    void setBundle(const std::string& profileId, const std::string& certificateId,
                   const testing::TestIdentity& identity, const std::string& password);
    // Any answer for (profile, certificate), as given.
    void setBundleAnswer(const std::string& profileId, const std::string& certificateId, const core::Json& answer);
    void removeBundle(const std::string& profileId, const std::string& certificateId);
    // The answer setBundle would serve.
    static core::Json bundleFor(const std::string& certificateId, const testing::TestIdentity& identity,
                                const std::string& password);

    // "/restart" answers ready with `id` while `ready`, not ready otherwise.
    void setRestart(bool ready, const std::string& id = "restart-1");

    void force(const std::string& path, const ScriptedAnswer& answer);
    void force(const std::string& path, int status, const std::string& body = "{}");
    // `status` with a "Location" header.
    void redirect(const std::string& path, const std::string& location, int status = 302);
    void clearForced(const std::string& path);
    // Holds the answers of `path` back by `delay` (zero clears it).
    void setDelay(const std::string& path, std::chrono::milliseconds delay);
    // The clock a test's agent waits on: `advance` moves it on by a duration. It is called on the
    // panel's thread, while the request waits for its answer.
    void useClock(std::function<void(std::chrono::milliseconds)> advance);
    // Answers of `path` take `delay` on that clock instead of in real time: the panel moves the
    // clock on by it before it answers (zero clears it). Without a clock, nothing is held back.
    void setClockDelay(const std::string& path, std::chrono::milliseconds delay);
    // Called with the path of every request as it arrives, before it is answered (on the
    // server's thread, the panel's lock held: it must not call the panel). Tests make an answer
    // slow on their fake clock with it. Empty clears it.
    void setOnRequest(std::function<void(const std::string& path)> hook);

    // Certificates the panel issues itself (from its "Vorrel Test Issuer" CA), one per
    // certificate id; the same id and subject give the same identity again.
    testing::TestIdentity issueCertificate(const std::string& certificateId, const std::string& subjectCN);
    std::optional<testing::TestIdentity> certificate(const std::string& certificateId) const;
    // {certificateId: {"fingerprint","subjectCN","issuerCN"}} of the issued certificates.
    core::Json certificates() const;

    // Applies a state document (the format of vorrel-test-panel's state file); members present
    // replace or extend that part of the state, members absent leave it alone:
    //   "enrollments": {code: {"token", "profiles", "id"}}      added or replaced per code
    //   "tokens":      [token, …]                                replaces the accepted tokens
    //   "plan":        {…}                                       replaces the plan; in its
    //                  "assignments" and "releases", a "fingerprint", "subject_cn" or
    //                  "issuer_cn" whose value is "auto" becomes that of the certificate the
    //                  panel issued for the entry's "certificate_id"
    //   "bundles":     [{"profileId", "certificateId", then either "subjectCN" and "password"
    //                  (the panel issues the certificate, see issueCertificate) or "answer": {…}
    //                  (served as given) or "remove": true}, …]
    //   "restart":     {"ready": bool, "id": string}
    //   "forced":      {path: {"status", "body", "headers": {…}, "times"} or null to clear}
    //   "delays":      {path: milliseconds (0 or null clears)}
    // Bundles are applied before the plan, so "auto" sees certificates of the same document.
    // Throws std::invalid_argument on a malformed document (nothing is changed then).
    void applyState(const core::Json& state);

    // --- request log ----------------------------------------------------------------------
    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requests(const std::string& path) const;
    std::vector<std::string> paths() const;
    // The JSON bodies sent to `path`, in order.
    std::vector<core::Json> bodies(const std::string& path) const;
    // The log as a JSON list of RecordedRequest::toJson().
    core::Json log() const;
    void clearRequests();

private:
    void serve(const httplib::Request& request, httplib::Response& response);
    bool authorised(const httplib::Request& request) const;  // with mutex_ held
    void answer(const std::string& method, const std::string& path, const httplib::Request& request,
                httplib::Response& response);  // with mutex_ held
    void applyStateLocked(const core::Json& state);

    std::function<void(const std::string&)> onRequest_;
    std::shared_ptr<testing::TestAuthority> authority_;
    testing::TempDir files_{"vorrel-test-panel-"};
    std::string caPem_;
    std::unique_ptr<httplib::SSLServer> server_;
    int port_ = 0;
    std::thread thread_;

    mutable std::mutex mutex_;
    std::condition_variable stopped_;
    bool stopping_ = false;
    std::map<std::string, Enrollment> enrollments_;
    std::set<std::string> tokens_;
    core::Json plan_;
    std::map<std::pair<std::string, std::string>, core::Json> bundles_;
    bool restartReady_ = false;
    std::string restartId_ = "restart-1";
    std::map<std::string, ScriptedAnswer> forced_;
    std::map<std::string, std::chrono::milliseconds> delays_;
    std::function<void(std::chrono::milliseconds)> advanceClock_;
    std::map<std::string, std::chrono::milliseconds> clockDelays_;
    std::unique_ptr<testing::TestAuthority> issuer_;
    std::map<std::string, testing::TestIdentity> issued_;
    std::vector<RecordedRequest> log_;
};

}  // namespace vorrel::panel
