#pragma once
#include <set>
#include <string>

#include "core/json.hpp"

namespace vorrel::isolation {

// "Local State" keeping only the profiles in `folders` (keep) or only the others (!keep).
core::Json splitLocalState(core::Json localState, const std::set<std::string>& folders, bool keep);

}  // namespace vorrel::isolation
