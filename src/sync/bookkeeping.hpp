#pragma once
// Which plan assignments still need an installation, and the status reports to the panel.

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "core/json.hpp"
#include "core/record.hpp"
#include "panel/plan.hpp"

namespace vorrel::sync {

// The assignments that still need work, in input order. `present`: the fingerprints in the
// keychain; none means the keychain is not consulted.
std::vector<panel::Assignment> pendingAssignments(const std::vector<panel::Assignment>& assignments,
                                                  const core::Record& record,
                                                  const std::optional<std::set<std::string>>& present);

// One status report, with the assignment's ids as received ("" for one missing); every failure
// is swallowed.
void report(const core::Context& context, const panel::Assignment& assignment, const std::string& token, const std::string& state,
            const std::string& code);

}  // namespace vorrel::sync
