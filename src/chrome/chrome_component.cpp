#include "chrome/chrome_component.hpp"

namespace vorrel::chrome {

bool isProfileFolder(std::string_view name) {
    if (name == "Default") return true;
    constexpr std::string_view prefix = "Profile ";
    if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) return false;
    for (char c : name.substr(prefix.size()))
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace vorrel::chrome
