#include "sync/bookkeeping.hpp"

#include "core/record.hpp"
#include "panel/endpoints.hpp"

namespace vorrel::sync {

std::vector<panel::Assignment> pendingAssignments(const std::vector<panel::Assignment>& assignments,
                                                  const core::Record& record,
                                                  const std::optional<std::set<std::string>>& present) {
    std::vector<panel::Assignment> pending;
    for (const panel::Assignment& assignment : assignments) {
        const std::string profileId = assignment.profileId.value_or("");
        const bool needsWork = [&] {
            if (record.installedCertificate(profileId) != assignment.certificateId) return true;
            if (!record.rulesAtRevision(profileId, core::kRuleRevision)) return true;
            if (!present) return false;
            return !present->contains(assignment.fingerprint.value_or(""));
        }();
        if (needsWork) pending.push_back(assignment);
    }
    return pending;
}

void report(const core::Context& context, const panel::Assignment& assignment, const std::string& token,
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
