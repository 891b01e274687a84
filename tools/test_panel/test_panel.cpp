#include "test_panel/test_panel.hpp"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <utility>

#include "core/base64.hpp"

namespace vorrel::panel {

namespace {

using core::Json;

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

std::vector<std::string> segments(const std::string& path) {
    std::vector<std::string> parts;
    std::size_t start = 1;
    while (start <= path.size()) {
        const std::size_t end = path.find('/', start);
        parts.push_back(path.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return parts;
}

// Loads the server certificate and key into the context httplib creates; nothing is written
// to disk but the CA certificate clients need.
bool useIdentity(SSL_CTX& context, const testing::TestIdentity& identity) {
    BIO* certificateText = BIO_new_mem_buf(identity.certificatePem.data(), static_cast<int>(identity.certificatePem.size()));
    X509* certificate = PEM_read_bio_X509(certificateText, nullptr, nullptr, nullptr);
    BIO_free(certificateText);
    BIO* keyText = BIO_new_mem_buf(identity.keyPem.data(), static_cast<int>(identity.keyPem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(keyText, nullptr, nullptr, nullptr);
    BIO_free(keyText);
    const bool ok = certificate != nullptr && key != nullptr && SSL_CTX_set_min_proto_version(&context, TLS1_2_VERSION) == 1 &&
                    SSL_CTX_use_certificate(&context, certificate) == 1 && SSL_CTX_use_PrivateKey(&context, key) == 1 &&
                    SSL_CTX_check_private_key(&context) == 1;
    X509_free(certificate);
    EVP_PKEY_free(key);
    return ok;
}

void sendJson(httplib::Response& response, int status, const Json& body) {
    response.status = status;
    response.set_content(body.dump(), "application/json");
}

[[noreturn]] void malformed(const std::string& what) { throw std::invalid_argument("state: " + what); }

bool isStringObject(const Json& value) {
    if (!value.is_object()) return false;
    return std::all_of(value.begin(), value.end(), [](const Json& item) { return item.is_string(); });
}

void validateState(const Json& state) {
    if (!state.is_object()) malformed("not an object");
    if (const Json* enrollments = core::member(state, "enrollments")) {
        if (!enrollments->is_object()) malformed("\"enrollments\" is not an object");
        for (const auto& [code, enrollment] : enrollments->items())
            if (!core::stringMember(enrollment, "token")) malformed("enrollment " + code + " has no string \"token\"");
    }
    if (const Json* tokens = core::member(state, "tokens")) {
        if (!tokens->is_array() || !std::all_of(tokens->begin(), tokens->end(), [](const Json& t) { return t.is_string(); }))
            malformed("\"tokens\" is not a list of strings");
    }
    if (const Json* plan = core::member(state, "plan"); plan != nullptr && !plan->is_object())
        malformed("\"plan\" is not an object");
    if (const Json* bundles = core::member(state, "bundles")) {
        if (!bundles->is_array()) malformed("\"bundles\" is not a list");
        for (const Json& bundle : *bundles) {
            if (!core::stringMember(bundle, "profileId") || !core::stringMember(bundle, "certificateId"))
                malformed("a bundle lacks string \"profileId\" or \"certificateId\"");
            const bool issued = core::stringMember(bundle, "subjectCN") && core::stringMember(bundle, "password");
            const bool given = core::member(bundle, "answer") != nullptr;
            if (!issued && !given && !core::isTrue(bundle, "remove"))
                malformed("a bundle needs \"subjectCN\" and \"password\", \"answer\" or \"remove\"");
        }
    }
    if (const Json* restart = core::member(state, "restart")) {
        if (!restart->is_object()) malformed("\"restart\" is not an object");
        if (const Json* ready = core::member(*restart, "ready"); ready != nullptr && !ready->is_boolean())
            malformed("\"restart\".\"ready\" is not a boolean");
        if (const Json* id = core::member(*restart, "id"); id != nullptr && !id->is_string())
            malformed("\"restart\".\"id\" is not a string");
    }
    if (const Json* forced = core::member(state, "forced")) {
        if (!forced->is_object()) malformed("\"forced\" is not an object");
        for (const auto& [path, answer] : forced->items()) {
            if (answer.is_null()) continue;
            const Json* status = core::member(answer, "status");
            if (status == nullptr || !status->is_number_integer()) malformed("forced " + path + " has no integer \"status\"");
            if (const Json* body = core::member(answer, "body"); body != nullptr && !body->is_string())
                malformed("forced " + path + " \"body\" is not a string");
            if (const Json* headers = core::member(answer, "headers"); headers != nullptr && !isStringObject(*headers))
                malformed("forced " + path + " \"headers\" is not an object of strings");
            if (const Json* times = core::member(answer, "times"); times != nullptr && !times->is_number_integer())
                malformed("forced " + path + " \"times\" is not an integer");
        }
    }
    if (const Json* delays = core::member(state, "delays")) {
        if (!delays->is_object()) malformed("\"delays\" is not an object");
        for (const auto& [path, delay] : delays->items())
            if (!delay.is_null() && !(delay.is_number_integer() && delay.get<std::int64_t>() >= 0))
                malformed("delay of " + path + " is not a number of milliseconds");
    }
}

}  // namespace

// --- RecordedRequest ------------------------------------------------------------------------

std::optional<std::string> RecordedRequest::header(const std::string& name) const {
    auto found = headers.find(lower(name));
    if (found == headers.end()) return std::nullopt;
    return found->second;
}

Json RecordedRequest::json() const { return Json::parse(body); }

Json RecordedRequest::toJson() const {
    return Json{{"method", method}, {"path", path},   {"target", target},
                {"headers", headers}, {"body", body}, {"remotePort", remotePort}};
}

// --- TestPanel ------------------------------------------------------------------------------

TestPanel::TestPanel(TestPanelOptions options)
    : authority_(options.authority ? options.authority
                                   : std::make_shared<testing::TestAuthority>("Vorrel Test Panel CA")),
      caPem_(authority_->certificatePem()),
      plan_(Json{{"assignments", Json::array()}, {"releases", Json::array()}}) {
    testing::writeFile(files_.path() / "ca.pem", caPem_);
    const testing::TestIdentity identity = authority_->issueServer("localhost", options.subjectAltName);
    server_ = std::make_unique<httplib::SSLServer>(
        [&identity](SSL_CTX& context) { return useIdentity(context, identity); });
    if (!server_->is_valid()) throw std::runtime_error("test panel: TLS setup failed");
    server_->set_keep_alive_max_count(1000);
    server_->set_keep_alive_timeout(kKeepAliveSeconds);
    // Headers and body go out in separate writes; without this, Nagle's algorithm and the
    // client's delayed acknowledgement add some 40 ms to every answer.
    server_->set_tcp_nodelay(true);

    const httplib::Server::Handler handler = [this](const httplib::Request& request, httplib::Response& response) {
        serve(request, response);
    };
    const std::string everything = "[\\s\\S]*";
    server_->Get(everything, handler);
    server_->Post(everything, handler);
    server_->Put(everything, handler);
    server_->Patch(everything, handler);
    server_->Delete(everything, handler);
    server_->Options(everything, handler);

    if (options.port == 0) {
        port_ = server_->bind_to_any_port("127.0.0.1");
    } else if (server_->bind_to_port("127.0.0.1", options.port)) {
        port_ = options.port;
    } else {
        port_ = -1;
    }
    if (port_ <= 0) throw std::runtime_error("test panel: cannot bind 127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // Connections queue on the bound socket already; waiting for the accept loop only keeps a
    // quick destructor from racing its start.
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TestPanel::~TestPanel() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    stopped_.notify_all();
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

std::string TestPanel::url() const { return url("127.0.0.1"); }

std::string TestPanel::url(const std::string& host) const {
    return "https://" + host + ":" + std::to_string(port_) + core::kPanelBasePath;
}

std::string TestPanel::caFile() const { return (files_.path() / "ca.pem").string(); }

const std::string& TestPanel::caPem() const { return caPem_; }

int TestPanel::connections() const { return static_cast<int>(SSL_CTX_sess_accept(server_->ssl_context())); }

std::unique_ptr<CurlClient> TestPanel::clientFor(const core::Limits& limits) const {
    return std::make_unique<CurlClient>(url(), caFile(), limits);
}

void TestPanel::addEnrollment(const std::string& code, const Enrollment& enrollment) {
    std::lock_guard lock(mutex_);
    enrollments_[code] = enrollment;
}

void TestPanel::acceptToken(const std::string& token) {
    std::lock_guard lock(mutex_);
    tokens_.insert(token);
}

void TestPanel::revokeToken(const std::string& token) {
    std::lock_guard lock(mutex_);
    tokens_.erase(token);
}

void TestPanel::setTokens(const std::vector<std::string>& tokens) {
    std::lock_guard lock(mutex_);
    tokens_ = std::set<std::string>(tokens.begin(), tokens.end());
}

void TestPanel::setPlan(const Json& plan) {
    std::lock_guard lock(mutex_);
    plan_ = plan;
}

Json TestPanel::plan() const {
    std::lock_guard lock(mutex_);
    return plan_;
}

Json TestPanel::bundleFor(const std::string& certificateId, const testing::TestIdentity& identity,
                          const std::string& password) {
    return Json{{"id", certificateId},
                {"fingerprint", identity.fingerprint},
                {"subjectCN", identity.subjectCN},
                {"issuerCN", identity.issuerCN},
                {"p12", core::encodeBase64(testing::pkcs12(identity, password))},
                {"password", password}};
}

void TestPanel::setBundle(const std::string& profileId, const std::string& certificateId,
                          const testing::TestIdentity& identity, const std::string& password) {
    setBundleAnswer(profileId, certificateId, bundleFor(certificateId, identity, password));
}

void TestPanel::setBundleAnswer(const std::string& profileId, const std::string& certificateId, const Json& answer) {
    std::lock_guard lock(mutex_);
    bundles_[{profileId, certificateId}] = answer;
}

void TestPanel::removeBundle(const std::string& profileId, const std::string& certificateId) {
    std::lock_guard lock(mutex_);
    bundles_.erase({profileId, certificateId});
}

void TestPanel::setRestart(bool ready, const std::string& id) {
    std::lock_guard lock(mutex_);
    restartReady_ = ready;
    restartId_ = id;
}

void TestPanel::force(const std::string& path, const ScriptedAnswer& answer) {
    std::lock_guard lock(mutex_);
    forced_[path] = answer;
}

void TestPanel::force(const std::string& path, int status, const std::string& body) {
    ScriptedAnswer answer;
    answer.status = status;
    answer.body = body;
    force(path, answer);
}

void TestPanel::redirect(const std::string& path, const std::string& location, int status) {
    ScriptedAnswer answer;
    answer.status = status;
    answer.headers["Location"] = location;
    force(path, answer);
}

void TestPanel::clearForced(const std::string& path) {
    std::lock_guard lock(mutex_);
    forced_.erase(path);
}

void TestPanel::setOnRequest(std::function<void(const std::string& path)> hook) {
    std::lock_guard lock(mutex_);
    onRequest_ = std::move(hook);
}

void TestPanel::setDelay(const std::string& path, std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    if (delay.count() <= 0) delays_.erase(path);
    else delays_[path] = delay;
}

void TestPanel::useClock(std::function<void(std::chrono::milliseconds)> advance) {
    std::lock_guard lock(mutex_);
    advanceClock_ = std::move(advance);
}

void TestPanel::setClockDelay(const std::string& path, std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    if (delay.count() <= 0) clockDelays_.erase(path);
    else clockDelays_[path] = delay;
}

testing::TestIdentity TestPanel::issueCertificate(const std::string& certificateId, const std::string& subjectCN) {
    std::lock_guard lock(mutex_);
    auto found = issued_.find(certificateId);
    if (found != issued_.end() && found->second.subjectCN == subjectCN) return found->second;
    if (!issuer_) issuer_ = std::make_unique<testing::TestAuthority>("Vorrel Test Issuer");
    return issued_[certificateId] = issuer_->issueClient(subjectCN);
}

std::optional<testing::TestIdentity> TestPanel::certificate(const std::string& certificateId) const {
    std::lock_guard lock(mutex_);
    auto found = issued_.find(certificateId);
    if (found == issued_.end()) return std::nullopt;
    return found->second;
}

Json TestPanel::certificates() const {
    std::lock_guard lock(mutex_);
    Json summary = Json::object();
    for (const auto& [id, identity] : issued_)
        summary[id] = Json{{"fingerprint", identity.fingerprint}, {"subjectCN", identity.subjectCN}, {"issuerCN", identity.issuerCN}};
    return summary;
}

void TestPanel::applyState(const Json& state) {
    validateState(state);
    // Certificates are issued outside the lock's other work but before the plan refers to them.
    if (const Json* bundles = core::member(state, "bundles")) {
        for (const Json& bundle : *bundles) {
            const std::string profileId = *core::stringMember(bundle, "profileId");
            const std::string certificateId = *core::stringMember(bundle, "certificateId");
            if (core::isTrue(bundle, "remove")) {
                removeBundle(profileId, certificateId);
            } else if (const Json* answer = core::member(bundle, "answer")) {
                setBundleAnswer(profileId, certificateId, *answer);
            } else {
                const std::string password = *core::stringMember(bundle, "password");
                setBundle(profileId, certificateId, issueCertificate(certificateId, *core::stringMember(bundle, "subjectCN")),
                          password);
            }
        }
    }
    std::lock_guard lock(mutex_);
    applyStateLocked(state);
}

void TestPanel::applyStateLocked(const Json& state) {
    if (const Json* enrollments = core::member(state, "enrollments")) {
        for (const auto& [code, entry] : enrollments->items()) {
            Enrollment enrollment;
            enrollment.token = *core::stringMember(entry, "token");
            enrollment.profiles = entry.value("profiles", Json::array());
            if (const Json* id = core::member(entry, "id")) enrollment.agentId = *id;
            enrollments_[code] = enrollment;
        }
    }
    if (const Json* tokens = core::member(state, "tokens")) tokens_ = tokens->get<std::set<std::string>>();
    if (const Json* plan = core::member(state, "plan")) {
        Json resolved = *plan;
        static const std::pair<const char*, std::string testing::TestIdentity::*> kAutomatic[] = {
            {"fingerprint", &testing::TestIdentity::fingerprint},
            {"subject_cn", &testing::TestIdentity::subjectCN},
            {"issuer_cn", &testing::TestIdentity::issuerCN},
        };
        for (const char* list : {"assignments", "releases"}) {
            if (!resolved.contains(list) || !resolved[list].is_array()) continue;
            for (Json& entry : resolved[list]) {
                const std::optional<std::string> certificateId = core::stringMember(entry, "certificate_id");
                if (!certificateId || !issued_.count(*certificateId)) continue;
                for (const auto& [key, field] : kAutomatic)
                    if (entry.value(key, Json()) == "auto") entry[key] = issued_.at(*certificateId).*field;
            }
        }
        plan_ = resolved;
    }
    if (const Json* restart = core::member(state, "restart")) {
        restartReady_ = core::isTrue(*restart, "ready");
        restartId_ = core::stringMember(*restart, "id").value_or("restart-1");
    }
    if (const Json* forced = core::member(state, "forced")) {
        for (const auto& [path, entry] : forced->items()) {
            if (entry.is_null()) {
                forced_.erase(path);
                continue;
            }
            ScriptedAnswer answer;
            answer.status = entry.at("status").get<int>();
            answer.body = core::stringMember(entry, "body").value_or("");
            if (const Json* headers = core::member(entry, "headers"))
                answer.headers = headers->get<std::map<std::string, std::string>>();
            if (const Json* times = core::member(entry, "times")) answer.times = times->get<int>();
            forced_[path] = answer;
        }
    }
    if (const Json* delays = core::member(state, "delays")) {
        for (const auto& [path, delay] : delays->items()) {
            if (delay.is_null() || delay.get<std::int64_t>() == 0) delays_.erase(path);
            else delays_[path] = std::chrono::milliseconds(delay.get<std::int64_t>());
        }
    }
}

std::vector<RecordedRequest> TestPanel::requests() const {
    std::lock_guard lock(mutex_);
    return log_;
}

std::vector<RecordedRequest> TestPanel::requests(const std::string& path) const {
    std::lock_guard lock(mutex_);
    std::vector<RecordedRequest> matching;
    for (const RecordedRequest& request : log_)
        if (request.path == path) matching.push_back(request);
    return matching;
}

std::vector<std::string> TestPanel::paths() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> all;
    for (const RecordedRequest& request : log_) all.push_back(request.path);
    return all;
}

std::vector<Json> TestPanel::bodies(const std::string& path) const {
    std::vector<Json> all;
    for (const RecordedRequest& request : requests(path)) all.push_back(request.json());
    return all;
}

Json TestPanel::log() const {
    Json all = Json::array();
    for (const RecordedRequest& request : requests()) all.push_back(request.toJson());
    return all;
}

void TestPanel::clearRequests() {
    std::lock_guard lock(mutex_);
    log_.clear();
}

void TestPanel::serve(const httplib::Request& request, httplib::Response& response) {
    RecordedRequest record;
    record.method = request.method;
    record.target = request.target;
    // The raw path, before httplib's percent-decoding, so tests see what was on the wire.
    const std::string raw = request.target.substr(0, request.target.find('?'));
    const std::string base = core::kPanelBasePath;
    const bool underBase = raw.compare(0, base.size(), base) == 0 && (raw.size() == base.size() || raw[base.size()] == '/');
    record.path = underBase ? raw.substr(base.size()) : raw;
    for (const auto& [name, value] : request.headers) {
        const std::string key = lower(name);
        // httplib files the peer's and its own address among the headers.
        if (key == "remote_addr" || key == "remote_port" || key == "local_addr" || key == "local_port") continue;
        auto [slot, added] = record.headers.emplace(key, value);
        if (!added) slot->second += ", " + value;
    }
    record.body = request.body;
    record.remotePort = request.remote_port;

    std::unique_lock lock(mutex_);
    log_.push_back(record);
    if (onRequest_) onRequest_(record.path);
    if (auto delay = delays_.find(record.path); delay != delays_.end()) {
        stopped_.wait_for(lock, delay->second, [this] { return stopping_; });
        if (stopping_) {
            response.status = 503;
            return;
        }
    }
    if (auto delay = clockDelays_.find(record.path); delay != clockDelays_.end() && advanceClock_)
        advanceClock_(delay->second);
    if (auto forced = forced_.find(record.path); forced != forced_.end()) {
        ScriptedAnswer answer = forced->second;
        if (forced->second.times > 0 && --forced->second.times == 0) forced_.erase(forced);
        response.status = answer.status;
        for (const auto& [name, value] : answer.headers) response.set_header(name, value);
        response.set_content(answer.body, answer.contentType.c_str());
        return;
    }
    if (!underBase) {
        sendJson(response, 404, Json{{"error", "not_found"}});
        return;
    }
    answer(record.method, record.path, request, response);
}

bool TestPanel::authorised(const httplib::Request& request) const {
    if (request.get_header_value_count("Authorization") != 1) return false;
    const std::string value = request.get_header_value("Authorization");
    const std::string prefix = "Bearer ";
    return value.compare(0, prefix.size(), prefix) == 0 && tokens_.count(value.substr(prefix.size())) == 1;
}

void TestPanel::answer(const std::string& method, const std::string& path, const httplib::Request& request,
                       httplib::Response& response) {
    const std::vector<std::string> parts = segments(path);
    const bool post = method == "POST";
    const bool get = method == "GET";
    const bool known = (parts.size() == 1 && (parts[0] == "enroll" || parts[0] == "plan" || parts[0] == "report" ||
                                              parts[0] == "released" || parts[0] == "restart")) ||
                       (parts.size() == 3 && parts[0] == "bundle") ||
                       (parts.size() == 3 && parts[0] == "restart" &&
                        (parts[2] == "closing" || parts[2] == "cancel" || parts[2] == "finished"));
    if (!known) {
        sendJson(response, 404, Json{{"error", "not_found"}});
        return;
    }
    const bool wantsGet = parts[0] == "plan" || parts[0] == "bundle";
    if ((wantsGet && !get) || (!wantsGet && !post)) {
        sendJson(response, 405, Json{{"error", "method_not_allowed"}});
        return;
    }

    if (parts[0] == "enroll") {
        std::optional<std::string> code;
        try {
            code = core::stringMember(Json::parse(request.body), "code");
        } catch (const Json::exception&) {
        }
        if (!code) {
            sendJson(response, 400, Json{{"error", "bad_request"}});
            return;
        }
        auto enrollment = enrollments_.find(*code);
        if (enrollment == enrollments_.end()) {
            sendJson(response, 401, Json{{"error", "unknown_code"}});
            return;
        }
        tokens_.insert(enrollment->second.token);
        sendJson(response, 200,
                 Json{{"token", enrollment->second.token},
                      {"profiles", enrollment->second.profiles},
                      {"id", enrollment->second.agentId}});
        return;
    }
    if (!authorised(request)) {
        sendJson(response, 401, Json{{"error", "unauthorized"}});
        return;
    }
    if (parts[0] == "plan") {
        sendJson(response, 200, plan_);
    } else if (parts[0] == "bundle") {
        auto bundle = bundles_.find({parts[1], parts[2]});
        if (bundle == bundles_.end()) sendJson(response, 404, Json{{"error", "not_found"}});
        else sendJson(response, 200, bundle->second);
    } else if (parts[0] == "restart" && parts.size() == 1) {
        sendJson(response, 200, restartReady_ ? Json{{"ready", true}, {"id", restartId_}} : Json{{"ready", false}});
    } else {
        sendJson(response, 200, Json::object());
    }
}

}  // namespace vorrel::panel
