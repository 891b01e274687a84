#pragma once
#include <string>

#include "core/context.hpp"
#include "core/json.hpp"

namespace vorrel::isolation {

// True when the separation was completed in this call, false while it waits for the panel or
// for Chrome.
bool prepareIsolation(core::Context& context, core::Json& config, const std::string& token, bool interactive);
void finishIsolation(core::Context& context, core::Json& config, const std::string& token);

}  // namespace vorrel::isolation
