#pragma once
#include "core/context.hpp"

namespace vorrel::sync {

// One synchronization pass: "sync" (interactive false), "check" and pairing (true).
void sync(core::Context& context, bool interactive);

}  // namespace vorrel::sync
