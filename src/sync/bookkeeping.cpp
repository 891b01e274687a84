#include "sync/bookkeeping.hpp"

#include "core/record.hpp"
#include "panel/endpoints.hpp"

namespace vorrel::sync {

std::vector<panel::Assignment> pendingAssignments(const std::vector<panel::Assignment>& assignments,
                                                  const core::Json& config,
                                                  const std::optional<std::set<std::string>>& present) {
    // Read in place: the readers below take a member of another type (or none) as no value.
    const core::Json none;
    const core::Json* installedMember = core::member(config, core::keys::kInstalled);
    const core::Json* revisionsMember = core::member(config, core::keys::kRuleRevisions);
    const core::Json& installed = installedMember != nullptr ? *installedMember : none;
    const core::Json& ruleRevisions = revisionsMember != nullptr ? *revisionsMember : none;

    std::vector<panel::Assignment> pending;
    for (const panel::Assignment& assignment : assignments) {
        const std::string profileId = assignment.profileId.value_or("");
        const bool needsWork = [&] {
            if (core::stringMember(installed, profileId) != assignment.certificateId) return true;
            if (!core::isInteger(ruleRevisions, profileId, core::kRuleRevision)) return true;
            if (!present) return false;
            return !present->contains(assignment.fingerprint.value_or(""));
        }();
        if (needsWork) pending.push_back(assignment);
    }
    return pending;
}

void report(core::Context& context, const panel::Assignment& assignment, const std::string& token,
            const std::string& state, const std::string& code) {
    try {
        panel::sendReport(context, token, assignment.profileIdValue.value_or(core::Json("")),
                          assignment.certificateIdValue.value_or(core::Json("")), state, code);
    } catch (const std::exception&) {
        // A panel that cannot hear the report changes nothing: the next pass reports again.
        // Only ordinary failures are dropped; anything else (the process being torn down) goes on.
    }
}

}  // namespace vorrel::sync
