#include "platform/fake/fake_system.hpp"

#include <cstring>

namespace vorrel::platform::fake {

void FakeProcessTable::setArguments(std::int32_t pid, const std::vector<std::string>& arguments) {
    std::uint32_t count = static_cast<std::uint32_t>(arguments.size());
    std::string area(sizeof count, '\0');
    std::memcpy(area.data(), &count, sizeof count);
    area += arguments.empty() ? std::string("/fake/executable") : arguments.front();
    area.append(3, '\0');
    for (const auto& argument : arguments) {
        area += argument;
        area.push_back('\0');
    }
    area += "PATH=/usr/bin";
    area.push_back('\0');
    areas[pid] = area;
}

}  // namespace vorrel::platform::fake
