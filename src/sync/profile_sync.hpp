#pragma once
#include <optional>
#include <string>

#include "core/context.hpp"
#include "core/json.hpp"
#include "core/record.hpp"

namespace vorrel::sync {

// One pass for one separated profile (with an id) or for every profile of the shared data
// directory (without).
// `record`: the record as the caller has just read it, with nothing written since. What the pass
// reads more than once (the record again, the plan, the keychain's fingerprints) goes through
// `reads`, owned by the pass; `record` may live there (it is copied before the record is read
// again).
void syncProfile(core::Context& context, core::PassReads& reads, bool interactive,
                 const std::optional<std::string>& profileId, const core::Json& record);

}  // namespace vorrel::sync
