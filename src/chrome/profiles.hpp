#pragma once
// The Chrome profiles of the default data directory, from its "Local State".

#include <string>
#include <vector>

#include "core/context.hpp"

namespace vorrel::chrome {

struct ChromeProfile {
    std::string folder;
    std::string name;
    bool operator==(const ChromeProfile&) const = default;
};

// Always reads `chromeRoot`/"Local State". Fails with the file error or the parser's error;
// an unexpected shape gives an empty list. Sorted by display name, Finder-like, stable.
std::vector<ChromeProfile> chromeProfiles(const core::Context& context);

// The Finder-like comparison of display names under the user's locale: case-insensitive,
// digit runs by numeric value. Negative, zero or positive.
int finderCompare(const std::string& left, const std::string& right);

}  // namespace vorrel::chrome
