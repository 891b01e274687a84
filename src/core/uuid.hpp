#pragma once
#include <string>
#include <string_view>

namespace vorrel::core {

// The standard 36-character text form: hexadecimal groups of 8-4-4-4-12 separated by hyphens,
// letter case not significant.
bool isUuid(std::string_view text);

// A new random (version 4) UUID in upper-case text form.
std::string newUuid();

}  // namespace vorrel::core
