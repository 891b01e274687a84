#pragma once
// The functions of the other parts that the self-check exercises. The commands always use the
// real ones (the defaults); a test replaces one to prove that its group notices the fault.

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "chrome/auto_select_rules.hpp"
#include "chrome/process_detection.hpp"
#include "chrome/profile_mapping.hpp"
#include "chrome/restart.hpp"
#include "core/context.hpp"
#include "core/json.hpp"
#include "isolation/store_migration.hpp"
#include "keychain/partitions.hpp"
#include "keychain/preauthorization.hpp"
#include "keychain/release.hpp"
#include "panel/plan.hpp"
#include "sync/bookkeeping.hpp"

namespace vorrel::diagnostics {

struct CheckedFunctions {
    std::function<std::string(const std::string&, const std::string&)> addingPartition = keychain::addingPartition;
    std::function<std::vector<std::string>(const std::vector<panel::Assignment>&, const core::Record&, bool)>
        authorizationTargets = keychain::authorizationTargets;
    std::function<std::map<std::string, std::string>(const std::vector<chrome::PanelProfile>&,
                                                     const std::vector<chrome::ChromeProfile>&)>
        automaticProfileMapping = chrome::automaticProfileMapping;
    std::function<core::Json(const core::Context&, core::Json, const std::string&, const std::string&)> preferences =
        chrome::preferences;
    std::function<std::vector<panel::Assignment>(const std::vector<panel::Assignment>&, const core::Record&,
                                                 const std::optional<std::set<std::string>>&)>
        pendingAssignments = sync::pendingAssignments;
    std::function<std::set<std::string>(const std::set<std::string>&, const std::map<std::string, std::string>&,
                                        const std::set<std::string>&,
                                        const std::set<std::string>&)>
        retirementCandidates = keychain::retirementCandidates;
    std::function<void(platform::Files&, const std::map<std::string, std::string>&, const core::Path&,
                       const core::Path&, const core::Path&, const std::function<bool()>&)>
        isolateStores = isolation::isolateStores;
    std::function<std::optional<std::string>(const core::Context&, const std::vector<std::string>&)> dataDirectory =
        chrome::dataDirectory;
    std::function<void(const core::Context&, core::Record&, const std::string&)> reopenChrome =
        [](const core::Context& context, core::Record& record, const std::string& token) {
            chrome::reopenChrome(context, record, token);
        };
};

// selfTest and isolationSelfTest over the given functions.
void selfTest(const core::Context& context, const CheckedFunctions& functions);
void isolationSelfTest(core::Context& context, const CheckedFunctions& functions);

}  // namespace vorrel::diagnostics
