#pragma once
#include <optional>
#include <string>

#include "core/context.hpp"

namespace vorrel::sync {

// One pass for one separated profile (with an id) or for every profile of the shared data
// directory (without).
void syncProfile(core::Context& context, bool interactive, const std::optional<std::string>& profileId);

}  // namespace vorrel::sync
