#pragma once
// A Mac of fakes on which whole synchronization passes run, for the tests of this folder:
// a scripted panel (plan, bundles, restart readiness, failures per path), a Chrome that lives
// in the fake application list, quits when asked and is started again by "/usr/bin/open", and
// the in-memory keychain. Every request and every start of Chrome is kept for assertions.


#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "chrome/chrome_component.hpp"
#include "core/base64.hpp"
#include "core/errors.hpp"
#include "core/record.hpp"
#include "testing/pki.hpp"
#include "testing/test_context.hpp"

namespace vorrel::sync::fixture {

using core::Json;
using Request = panel::FakeClient::Request;

class PassFixture {
public:
    static constexpr const char* kToken = "token-1";
    static constexpr const char* kRestartId = "restart-1";

    PassFixture() : context(mac.context()) {
        mac.fakePanel().handler = [this](const Request& request) { return answer(request); };
        mac.recordedChildren().handler = [this](const core::Path& program, const std::vector<std::string>& arguments) {
            return open(program, arguments);
        };
    }

    vorrel::testing::TestMac mac;
    core::Context& context;
    vorrel::testing::TestAuthority authority{"Bench Issuer"};

    // --- the panel -------------------------------------------------------------------------
    Json plan = Json{{"assignments", Json::array()}, {"releases", Json::array()}};
    bool restartReady = true;
    // Answers that replace the panel's own for a path (to fail it, throw from the handler).
    std::map<std::string, std::function<Json(const Request&)>> overrides;

    static std::function<Json(const Request&)> failing(const std::string& code) {
        return [code](const Request&) -> Json { throw core::failure(core::errorCodeNamed(code).value()); };
    }

    // An identity for a certificate id (issued once), and the bundle the panel serves for it.
    const vorrel::testing::TestIdentity& identity(const std::string& certificateId) {
        auto found = identities_.find(certificateId);
        if (found == identities_.end())
            found = identities_.emplace(certificateId, authority.issueClient("Holder " + certificateId)).first;
        return found->second;
    }
    // A plan assignment whose bundle the panel serves.
    Json assignment(const std::string& profileId, const std::string& certificateId) {
        const auto& made = identity(certificateId);
        bundles["/bundle/" + profileId + "/" + certificateId] =
            Json{{"id", certificateId},        {"fingerprint", made.fingerprint},
                 {"subjectCN", made.subjectCN}, {"issuerCN", made.issuerCN},
                 {"p12", core::encodeBase64(vorrel::testing::pkcs12(made, "bundle-pass"))}, {"password", "bundle-pass"}};
        return Json{{"profile_id", profileId}, {"certificate_id", certificateId}, {"fingerprint", made.fingerprint}};
    }
    // A release entry for a certificate of `assignment`'s shape.
    Json release(const std::string& profileId, const std::string& certificateId) {
        const auto& made = identity(certificateId);
        return Json{{"profile_id", profileId},       {"certificate_id", certificateId},
                    {"fingerprint", made.fingerprint}, {"release_token", "release-" + certificateId},
                    {"subject_cn", made.subjectCN},    {"issuer_cn", made.issuerCN}};
    }
    // Puts the certificate's identity into the keychain as the agent's import would have.
    void inKeychain(const std::string& certificateId) {
        const auto& made = identity(certificateId);
        mac.memoryKeychain().addIdentity(made.certificateDer, "key-" + certificateId);
    }

    std::vector<std::string> paths() { return mac.fakePanel().paths(); }
    // (profileId, state, detailCode) of every "/report", in order.
    std::vector<std::vector<Json>> reports() {
        std::vector<std::vector<Json>> all;
        for (const auto& request : mac.fakePanel().requests)
            if (request.path == "/report" && request.body)
                all.push_back({request.body->at("profileId"), request.body->at("state"), request.body->at("detailCode")});
        return all;
    }
    // The value of operationProfile when each "/plan" request was made ("" without one).
    std::vector<std::string> planScopes;

    // --- files -----------------------------------------------------------------------------
    void writeRecord(const Json& record) { core::writeObject(context.files(), record, context.configURL); }
    Json record() { return core::readObject(context.files(), context.configURL); }
    // A profile's "Preferences" in the shared data directory, or in the separated one of `profileId`.
    core::Path writePreferences(const std::string& folder, const Json& content = Json::object(),
                                const std::optional<std::string>& profileId = std::nullopt) {
        const core::Path base = profileId ? context.isolatedRoot / *profileId : context.chromeRoot;
        const core::Path file = base / folder / chrome::kPreferences;
        std::filesystem::create_directories(file.parent_path());
        vorrel::testing::writeFile(file, core::serialize(content));
        return file;
    }

    // --- Chrome ----------------------------------------------------------------------------
    // Starts an instance on the shared data directory, or on `dataDirectory`.
    std::int32_t startChrome(const std::optional<core::Path>& dataDirectory = std::nullopt) {
        const std::int32_t pid = nextPid_++;
        std::vector<std::string> arguments{"/Applications/Google Chrome.app/Contents/MacOS/Google Chrome"};
        if (dataDirectory) arguments.push_back("--user-data-dir=" + dataDirectory->string());
        mac.fakeProcesses().setArguments(pid, arguments);
        mac.fakeApplications().running.emplace_back(pid, chrome::kChromeBundleIdentifier);
        return pid;
    }
    bool chromeRuns() { return !mac.fakeApplications().running.empty(); }
    std::size_t chromeQuits() { return mac.fakeApplications().terminated.size(); }
    // Every "/usr/bin/open" run's arguments.
    std::vector<std::vector<std::string>> opens;
    int openStatus = 0;  // non-zero: open fails with it and starts nothing

private:
    Json answer(const Request& request) {
        if (request.path == "/plan") planScopes.push_back(context.operationProfile().value_or(""));
        if (auto found = overrides.find(request.path); found != overrides.end()) return found->second(request);
        if (request.path == "/plan") return plan;
        if (request.path.rfind("/bundle/", 0) == 0) {
            if (auto found = bundles.find(request.path); found != bundles.end()) return found->second;
            throw core::failure(core::ErrorCode::connectionError);
        }
        if (request.path == "/restart")
            return restartReady ? Json{{"ready", true}, {"id", kRestartId}} : Json{{"ready", false}};
        return Json::object();
    }

    int open(const core::Path& program, const std::vector<std::string>& arguments) {
        if (program != context.systemPath(chrome::kOpenProgram)) return 127;
        opens.push_back(arguments);
        if (openStatus != 0) return openStatus;
        std::optional<core::Path> directory;
        for (const auto& argument : arguments)
            if (argument.rfind("--user-data-dir=", 0) == 0) directory = argument.substr(16);
        startChrome(directory);
        return 0;
    }

    std::map<std::string, Json> bundles;
    std::map<std::string, vorrel::testing::TestIdentity> identities_;
    std::int32_t nextPid_ = 4000;
};

}  // namespace vorrel::sync::fixture
