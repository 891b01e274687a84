#pragma once
#include <string>

#include "core/context.hpp"
#include "core/json.hpp"

namespace vorrel::isolation {

// One launcher application per mapped profile under `home`/Applications/Vorrel Profiles.
// Fails with "migration_error" for a foreign bundle of the same name, or the file or
// property-list error.
void profileLaunchers(core::Context& context, const core::Json& config);

// One POSIX shell word equal to `text`.
std::string shellQuote(const std::string& text);

}  // namespace vorrel::isolation
