#pragma once
// How certificates leave the Mac: retirement of owned certificates no profile needs, and the
// releases the panel orders.

#include <set>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "core/json.hpp"
#include "panel/plan.hpp"

namespace vorrel::keychain {

std::set<std::string> retirementCandidates(const std::set<std::string>& owned, const core::Json& old,
                                           const std::set<std::string>& changing,
                                           const std::set<std::string>& desired);

// Carries out each release entry completely (keychain, preferences, record saved, panel
// confirmed) before the next; the first failure ends the call.
void releaseCertificates(core::Context& context, const std::vector<panel::Release>& releases, core::Json& config,
                         const std::string& token);

}  // namespace vorrel::keychain
