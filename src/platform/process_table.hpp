#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace vorrel::platform {

// The raw argument area of a process in the KERN_PROCARGS2 layout: a 32-bit argument count in
// host byte order, the executable path ending in a zero byte, zero padding, the arguments each
// ending in a zero byte, then the environment.
class ProcessTable {
public:
    virtual ~ProcessTable() = default;
    // None when the process does not exist or its area cannot be read.
    virtual std::optional<std::string> argumentArea(std::int32_t pid) = 0;
};

}  // namespace vorrel::platform
