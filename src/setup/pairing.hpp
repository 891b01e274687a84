#pragma once
#include "core/context.hpp"

namespace vorrel::setup {

// The interactive pairing of this Mac with the panel (or the update of a paired Mac).
void setup(core::Context& context);

}  // namespace vorrel::setup
