#include "sync/bookkeeping.hpp"

#include "core/record.hpp"
#include "panel/endpoints.hpp"

namespace vorrel::sync {

core::Json pendingAssignments(const core::Json& assignments, const core::Json& config,
                              const std::optional<std::set<std::string>>& present) {
    // Read in place: the readers below take a member of another type (or none) as no value.
    const core::Json none;
    const core::Json* installedMember = core::member(config, core::keys::kInstalled);
    const core::Json* revisionsMember = core::member(config, core::keys::kRuleRevisions);
    const core::Json& installed = installedMember != nullptr ? *installedMember : none;
    const core::Json& ruleRevisions = revisionsMember != nullptr ? *revisionsMember : none;

    core::Json pending = core::Json::array();
    if (!assignments.is_array()) return pending;
    for (const core::Json& assignment : assignments) {
        const std::string profileId = core::stringMember(assignment, "profile_id").value_or("");
        const bool needsWork = [&] {
            if (core::stringMember(installed, profileId) != core::stringMember(assignment, "certificate_id"))
                return true;
            if (!core::isInteger(ruleRevisions, profileId, core::kRuleRevision)) return true;
            if (!present) return false;
            return !present->contains(core::stringMember(assignment, "fingerprint").value_or(""));
        }();
        if (needsWork) pending.push_back(assignment);
    }
    return pending;
}

void report(core::Context& context, const core::Json& assignment, const std::string& token, const std::string& state,
            const std::string& code) {
    const core::Json* profileId = core::member(assignment, "profile_id");
    const core::Json* certificateId = core::member(assignment, "certificate_id");
    try {
        panel::sendReport(context, token, profileId != nullptr ? *profileId : core::Json(""),
                          certificateId != nullptr ? *certificateId : core::Json(""), state, code);
    } catch (const std::exception&) {
        // A panel that cannot hear the report changes nothing: the next pass reports again.
        // Only ordinary failures are dropped; anything else (the process being torn down) goes on.
    }
}

}  // namespace vorrel::sync
