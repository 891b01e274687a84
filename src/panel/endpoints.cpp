#include "panel/endpoints.hpp"

#include <cctype>

#include "core/errors.hpp"

namespace vorrel::panel {

namespace {

std::string segment(const std::string& id) {
    // An id that would change the path ("/", "?", "#", a lone "%", "..") never reaches the panel.
    if (!isPathSegment(id)) throw core::failure(core::ErrorCode::connectionError);
    return id;
}

}  // namespace

bool isPathSegment(const std::string& text) {
    if (text.empty() || text.size() > kMaxIdBytes) return false;
    std::string decoded;  // with every "%XX" read, to tell a dot segment in disguise
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '%') {
            if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
                !std::isxdigit(static_cast<unsigned char>(text[i + 2])))
                return false;
            decoded += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
            continue;
        }
        const bool unreserved = std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
        const bool subDelimiter = c == '!' || c == '$' || c == '&' || c == '\'' || c == '(' || c == ')' || c == '*' ||
                                  c == '+' || c == ',' || c == ';' || c == '=';
        if (!unreserved && !subDelimiter && c != ':' && c != '@') return false;
        decoded += static_cast<char>(c);
    }
    return decoded != "." && decoded != "..";
}

bool isToken(const std::string& token) {
    if (token.empty() || token.size() > kMaxTokenBytes) return false;
    for (unsigned char c : token)
        if (c < 0x21 || c > 0x7e) return false;
    return true;
}

Json enroll(const core::Context& context, const std::string& code) {
    return call(context, "/enroll", std::nullopt, Json{{"code", code}});
}

const Plan& fetchPlan(const core::Context& context, const std::string& token, LastPlan& plans) {
    return plans.parse(context.panel.request("/plan", token, std::nullopt));
}

Bundle fetchBundle(const core::Context& context, const std::string& token, const std::string& profileId,
                   const std::string& certificateId) {
    const std::string path = "/bundle/" + segment(profileId) + "/" + segment(certificateId);
    const core::Secret answer = context.panel.receiveSecret(path, token);
    return Bundle::parse(answer.view());
}

void sendReport(const core::Context& context, const std::string& token, const Json& profileId, const Json& certificateId,
                const std::string& state, const std::string& detailCode) {
    call(context, "/report", token,
         Json{{"profileId", profileId}, {"certificateId", certificateId}, {"state", state}, {"detailCode", detailCode}});
}

void confirmReleased(const core::Context& context, const std::string& token, const std::string& profileId,
                     const std::string& certificateId, const std::string& releaseToken) {
    call(context, "/released", token,
         Json{{"profileId", profileId}, {"certificateId", certificateId}, {"releaseToken", releaseToken}});
}

std::optional<std::string> requestRestart(const core::Context& context, const std::string& token,
                                          const std::optional<std::string>& profile, const std::string& scope) {
    const Json body = profile ? Json{{"scope", "profile"}, {"profileIds", Json::array({*profile})}}
                              : Json{{"scope", scope}};
    const Json answer = call(context, "/restart", token, body);
    const Json* ready = core::member(answer, "ready");
    if (ready == nullptr || !ready->is_boolean() || !ready->get<bool>()) return std::nullopt;
    return core::stringMember(answer, "id");
}

void restartClosing(const core::Context& context, const std::string& token, const std::string& restartId) {
    call(context, "/restart/" + segment(restartId) + "/closing", token, Json::object());
}

void restartCancel(const core::Context& context, const std::string& token, const std::string& restartId) {
    call(context, "/restart/" + segment(restartId) + "/cancel", token, Json::object());
}

void restartFinished(const core::Context& context, const std::string& token, const std::string& restartId) {
    call(context, "/restart/" + segment(restartId) + "/finished", token, Json::object());
}

}  // namespace vorrel::panel
