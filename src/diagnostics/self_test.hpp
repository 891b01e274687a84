#pragma once
#include <string>

#include "core/context.hpp"

namespace vorrel::diagnostics {

// Groups 1 to 4 on built-in data; fails with "self_test" at the first failed expectation.
void selfTest(const core::Context& context);
// Group 5, in a fresh folder of the temporary directory that is always removed.
void isolationSelfTest(core::Context& context);
// "process-root-test" pid directory.
void processRootTest(const core::Context& context, const std::string& pid, const std::string& expectedDirectory);

}  // namespace vorrel::diagnostics
