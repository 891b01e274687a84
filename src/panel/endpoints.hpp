#pragma once
// The panel's endpoints: each builds exactly the body the panel expects and reads the answer
// leniently. Ids received from the panel are inserted into paths as received; one that is not
// a single path segment fails the request with "connection_error" before anything is sent.

#include <cstddef>
#include <optional>
#include <string>

#include "panel/bundle.hpp"
#include "core/record.hpp"
#include "panel/client.hpp"
#include "panel/plan.hpp"

namespace vorrel::panel {

// POST "/enroll" {"code"} without a token. The answer as received.
Json enroll(const core::Context& context, const std::string& code);

// GET "/plan", read into `plans` (the same answer as the pass's last one is not read again);
// the value lives there until the next plan. A plan of more than kMaxPlanEntries entries fails
// with "answer_too_large", as an answer over its size does.
[[nodiscard]] const Plan& fetchPlan(const core::Context& context, const std::string& token, LastPlan& plans);

// GET "/bundle/" + profile id + "/" + certificate id, read straight from the answer's bytes.
Bundle fetchBundle(const core::Context& context, const std::string& token, const std::string& profileId,
                 const std::string& certificateId);

// POST "/report". `profileId` and `certificateId` are copied as received (any JSON value).
void sendReport(const core::Context& context, const std::string& token, const Json& profileId, const Json& certificateId,
                const std::string& state, const std::string& detailCode);

// POST "/released".
void confirmReleased(const core::Context& context, const std::string& token, const std::string& profileId,
                     const std::string& certificateId, const std::string& releaseToken);

// POST "/restart": {"scope": "profile", "profileIds": [profile]} with a profile, else
// {"scope": scope}. The restart id when the panel is ready ("ready" true and a string "id").
std::optional<std::string> requestRestart(const core::Context& context, const std::string& token,
                                          const std::optional<std::string>& profile, const std::string& scope);

// POST "/restart/" + id + "/closing" | "/cancel" | "/finished", body {}.
void restartClosing(const core::Context& context, const std::string& token, const std::string& restartId);
void restartCancel(const core::Context& context, const std::string& token, const std::string& restartId);
void restartFinished(const core::Context& context, const std::string& token, const std::string& restartId);

// Longest id inserted into a path; ids are a few dozen characters.
inline constexpr std::size_t kMaxIdBytes = 256;

// True when `segment` may stand in a URL path as one segment, as it is: at most kMaxIdBytes of
// the characters of a path segment (letters, digits, "-._~", "!$&'()*+,;=", ":", "@" and "%"
// followed by two hex digits), and neither "." nor ".." (also when spelled with "%2e"). "/",
// "?", "#", a lone "%", spaces, controls and anything beyond ASCII are refused.
bool isPathSegment(const std::string& segment);

// Longest access token accepted from the panel.
inline constexpr std::size_t kMaxTokenBytes = 4096;
// True for a token that can stand in a request header as it is: 1 to kMaxTokenBytes visible
// ASCII characters (no space, no control character, nothing beyond ASCII).
bool isToken(const std::string& token);

}  // namespace vorrel::panel
