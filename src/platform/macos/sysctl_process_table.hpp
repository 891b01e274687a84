#pragma once
#include "platform/process_table.hpp"

namespace vorrel::platform::macos {

// The kernel's argument area of a process: sysctl CTL_KERN, KERN_PROCARGS2, pid.
class SysctlProcessTable : public ProcessTable {
public:
    std::optional<std::string> argumentArea(std::int32_t pid) override;
};

}  // namespace vorrel::platform::macos
