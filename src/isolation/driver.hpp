#pragma once
#include <string>

#include "core/context.hpp"
#include "core/json.hpp"

namespace vorrel::isolation {

// True when the separation was completed in this call, false while it waits for the panel or
// for Chrome.
bool prepareIsolation(const core::Context& context, core::OperationScope& scope, core::Record& record, const std::string& token,
                      bool interactive);
// Fails with the first failure to open a profile (the restart stays recorded), or, once every
// profile is open and the restart finished, with the failure to make a launcher.
void finishIsolation(const core::Context& context, core::Record& record, const std::string& token);
// Makes the launchers again when an earlier finish could not ("launchersPending"); nothing
// otherwise. Fails like profileLaunchers, keeping the key.
void retryLaunchers(const core::Context& context, core::Record& record);

}  // namespace vorrel::isolation
