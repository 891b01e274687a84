#pragma once
// The panel's endpoints: each builds exactly the body the panel expects and reads the answer
// leniently. Ids received from the panel are inserted into paths as received; one that is not
// a plain path segment fails the request with "connection_error" before anything is sent.

#include <memory>
#include <optional>
#include <string>

#include "panel/client.hpp"

namespace vorrel::panel {

// POST "/enroll" {"code"} without a token. The answer as received.
Json enroll(core::Context& context, const std::string& code);

// GET "/plan". The answer is for reading only (see Client::callShared).
std::shared_ptr<const Json> fetchPlan(core::Context& context, const std::string& token);
// The plan's "assignments" and "releases"; a missing or mistyped list is empty.
Json planAssignments(const Json& plan);
Json planReleases(const Json& plan);

// GET "/bundle/" + profile id + "/" + certificate id.
Json fetchBundle(core::Context& context, const std::string& token, const std::string& profileId,
                 const std::string& certificateId);

// POST "/report". `profileId` and `certificateId` are copied as received (any JSON value).
void sendReport(core::Context& context, const std::string& token, const Json& profileId, const Json& certificateId,
                const std::string& state, const std::string& detailCode);

// POST "/released".
void confirmReleased(core::Context& context, const std::string& token, const std::string& profileId,
                     const std::string& certificateId, const std::string& releaseToken);

// POST "/restart": {"scope": "profile", "profileIds": [profile]} with a profile, else
// {"scope": scope}. The restart id when the panel is ready ("ready" true and a string "id").
std::optional<std::string> requestRestart(core::Context& context, const std::string& token,
                                          const std::optional<std::string>& profile, const std::string& scope);

// POST "/restart/" + id + "/closing" | "/cancel" | "/finished", body {}.
void restartClosing(core::Context& context, const std::string& token, const std::string& restartId);
void restartCancel(core::Context& context, const std::string& token, const std::string& restartId);
void restartFinished(core::Context& context, const std::string& token, const std::string& restartId);

// True when `segment` may stand in a path as it is: non-empty, not "." or "..", and only
// letters, digits and "-", ".", "_", "~".
bool isPlainSegment(const std::string& segment);

}  // namespace vorrel::panel
