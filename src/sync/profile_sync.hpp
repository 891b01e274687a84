#pragma once
#include <optional>
#include <string>

#include "core/context.hpp"
#include "core/json.hpp"

namespace vorrel::sync {

// One pass for one separated profile (with an id) or for every profile of the shared data
// directory (without).
void syncProfile(core::Context& context, bool interactive, const std::optional<std::string>& profileId);
// The same on the record as the caller has just read it, with nothing written since.
void syncProfile(core::Context& context, bool interactive, const std::optional<std::string>& profileId,
                 const core::Json& record);

}  // namespace vorrel::sync
