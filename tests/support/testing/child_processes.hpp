#pragma once
// What the Linux process table says about a test's own child processes.

#include <cstdint>

namespace vorrel::testing {

// True until the kernel has made the process a zombie (or it is gone).
bool processAlive(std::int32_t pid);

// True once the process has its new command line (after exec).
bool processHasCommandLine(std::int32_t pid);

}  // namespace vorrel::testing
