#pragma once
// How certificates leave the Mac: retirement of owned certificates no profile needs, and the
// releases the panel orders.

#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "core/record.hpp"
#include "panel/plan.hpp"

namespace vorrel::keychain {

// `old`: the record's fingerprint of each profile's last installation.
std::set<std::string> retirementCandidates(const std::set<std::string>& owned, const std::map<std::string, std::string>& old,
                                           const std::set<std::string>& changing,
                                           const std::set<std::string>& desired);

// The owned certificates that no profile has installed (`old`) and the plan does not assign
// (`desired`): what an installation cut short, or one rolled back, left in the keychain. They
// would stay for good, and one of them holding a holder's name stops every later certificate of
// that holder from being installed.
std::set<std::string> orphanedCertificates(const std::set<std::string>& owned, const std::map<std::string, std::string>& old,
                                           const std::set<std::string>& desired);

// Carries out each release entry completely (keychain, preferences, record saved, panel
// confirmed) before the next; the first failure ends the call. The keychain and the profile's
// rules are touched only for a certificate the agent owns: one it does not own fails with
// "certificate_error" while it is in the keychain, and is otherwise confirmed with no rule changed.
// A released certificate that another profile still needs (`assignments`, the whole plan's, name
// it there) stays in the keychain and owned: only its rules leave this profile.
void releaseCertificates(const core::Context& context, const std::vector<panel::Release>& releases, core::Record& record,
                         const std::string& token, const std::vector<panel::Assignment>& assignments = {});

}  // namespace vorrel::keychain
