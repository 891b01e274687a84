#pragma once
#include <map>
#include <string>

#include "core/context.hpp"
#include "core/json.hpp"

namespace vorrel::isolation {

// True when the separation was completed in this call, false while it waits for the panel or
// for Chrome.
bool prepareIsolation(const core::Context& context, core::OperationScope& scope, core::Record& record, const std::string& token,
                      bool interactive);
// On a separated Mac, the mapped profiles a later pairing added that are still to be moved into
// data directories of their own (panel profile id → folder): no journal step moves them, and
// their folder is in the shared data directory, not in their own. While such a move is under
// way, the profiles of its journal step.
std::map<std::string, std::string> pendingAdditions(const core::Context& context, const core::Record& record);
// Moves the pending additions of a separated Mac, as prepareIsolation moves every profile, but
// agreed with the panel and closed for the shared data directory alone. True when nothing is
// pending any more; false while it waits for the panel or for the shared Chrome.
bool prepareAddition(const core::Context& context, core::OperationScope& scope, core::Record& record, const std::string& token,
                     bool interactive);
// Fails with the first failure to open a profile (the restart stays recorded), or, once every
// profile is open and the restart finished, with the failure to make a launcher.
void finishIsolation(const core::Context& context, core::Record& record, const std::string& token);
// Makes the launchers again when an earlier finish could not ("launchersPending"); nothing
// otherwise. Fails like profileLaunchers, keeping the key.
void retryLaunchers(const core::Context& context, core::Record& record);

}  // namespace vorrel::isolation
