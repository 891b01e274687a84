#pragma once
// Which plan assignments still need an installation, and the status reports to the panel.

#include <optional>
#include <set>
#include <string>

#include "core/context.hpp"
#include "core/json.hpp"
#include "core/record.hpp"

namespace vorrel::sync {

// The assignments that still need work, in input order. `present`: the fingerprints in the
// keychain; none means the keychain is not consulted.
core::Json pendingAssignments(const core::Json& assignments, const core::Json& config,
                              const std::optional<std::set<std::string>>& present);

// One status report; every failure is swallowed.
void report(core::Context& context, const core::Json& assignment, const std::string& token, const std::string& state,
            const std::string& code);

}  // namespace vorrel::sync
