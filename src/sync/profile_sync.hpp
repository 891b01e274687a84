#pragma once
#include <optional>
#include <string>

#include "core/context.hpp"
#include "core/json.hpp"
#include "core/record.hpp"
#include "panel/plan.hpp"
#include "sync/pass.hpp"

namespace vorrel::sync {

// One pass for one separated profile (with an id) or for every profile of the shared data
// directory (without). Assignments that no installation here could stand for (no Chrome profile
// folder for their panel profile, or one folder given two certificates) are reported "error"
// with "profile_error" on every pass; the others are served as ever, and then the pass fails
// with "profile_error".
// `record`: the record as the caller has just read it, with nothing written since. What the pass
// reads more than once (the record again, the keychain's fingerprints, the plan) goes through
// `pass`; `record` may live in it (it is copied before the record is read again). What is taken
// from the plan is copied out of the pass.
void syncProfile(Pass& pass, bool interactive, const std::optional<std::string>& profileId, const core::Record& record);

}  // namespace vorrel::sync
