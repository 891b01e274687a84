#include "panel/endpoints.hpp"

#include "core/errors.hpp"

namespace vorrel::panel {

namespace {

std::string segment(const std::string& id) {
    // An id that would change the path ("/", "?", "#", "%", "..") never reaches the panel.
    if (!isPlainSegment(id)) throw core::failure("connection_error");
    return id;
}

}  // namespace

bool isPlainSegment(const std::string& text) {
    if (text.empty() || text == "." || text == "..") return false;
    for (unsigned char c : text) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '.' || c == '_' || c == '~';
        if (!plain) return false;
    }
    return true;
}

Json enroll(core::Context& context, const std::string& code) {
    return call(context, "/enroll", std::nullopt, Json{{"code", code}});
}

std::shared_ptr<const Json> fetchPlan(core::Context& context, const std::string& token) {
    return context.panel.callShared("/plan", token, std::nullopt);
}

Json planAssignments(const Json& plan) { return core::listMember(plan, "assignments"); }

Json planReleases(const Json& plan) { return core::listMember(plan, "releases"); }

Json fetchBundle(core::Context& context, const std::string& token, const std::string& profileId,
                 const std::string& certificateId) {
    return call(context, "/bundle/" + segment(profileId) + "/" + segment(certificateId), token);
}

void sendReport(core::Context& context, const std::string& token, const Json& profileId, const Json& certificateId,
                const std::string& state, const std::string& detailCode) {
    call(context, "/report", token,
         Json{{"profileId", profileId}, {"certificateId", certificateId}, {"state", state}, {"detailCode", detailCode}});
}

void confirmReleased(core::Context& context, const std::string& token, const std::string& profileId,
                     const std::string& certificateId, const std::string& releaseToken) {
    call(context, "/released", token,
         Json{{"profileId", profileId}, {"certificateId", certificateId}, {"releaseToken", releaseToken}});
}

std::optional<std::string> requestRestart(core::Context& context, const std::string& token,
                                          const std::optional<std::string>& profile, const std::string& scope) {
    const Json body = profile ? Json{{"scope", "profile"}, {"profileIds", Json::array({*profile})}}
                              : Json{{"scope", scope}};
    const Json answer = call(context, "/restart", token, body);
    const Json* ready = core::member(answer, "ready");
    if (ready == nullptr || !ready->is_boolean() || !ready->get<bool>()) return std::nullopt;
    return core::stringMember(answer, "id");
}

void restartClosing(core::Context& context, const std::string& token, const std::string& restartId) {
    call(context, "/restart/" + segment(restartId) + "/closing", token, Json::object());
}

void restartCancel(core::Context& context, const std::string& token, const std::string& restartId) {
    call(context, "/restart/" + segment(restartId) + "/cancel", token, Json::object());
}

void restartFinished(core::Context& context, const std::string& token, const std::string& restartId) {
    call(context, "/restart/" + segment(restartId) + "/finished", token, Json::object());
}

}  // namespace vorrel::panel
