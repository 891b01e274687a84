#pragma once
#include "core/entry.hpp"

namespace vorrel::app {

// The agent's commands, wired to the parts that carry them out.
core::Commands agentCommands();

}  // namespace vorrel::app
