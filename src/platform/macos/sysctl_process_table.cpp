#include "platform/macos/sysctl_process_table.hpp"

#include <sys/sysctl.h>
#include <sys/types.h>

namespace vorrel::platform::macos {

std::optional<std::string> SysctlProcessTable::argumentArea(std::int32_t pid) {
    if (pid <= 0) return std::nullopt;
    int name[3] = {CTL_KERN, KERN_PROCARGS2, pid};
    std::size_t size = 0;
    // Without a buffer the kernel tells how much room the area may need.
    if (::sysctl(name, 3, nullptr, &size, nullptr, 0) != 0 || size < 5) return std::nullopt;
    std::string area(size, '\0');
    if (::sysctl(name, 3, area.data(), &size, nullptr, 0) != 0) return std::nullopt;
    area.resize(size);  // the length the second read reports
    return area;
}

}  // namespace vorrel::platform::macos
