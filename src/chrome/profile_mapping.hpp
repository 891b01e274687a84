#pragma once
// Automatic ties between panel profiles and Chrome profiles, made only where names match
// unambiguously: first by whole name, then by profile number.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "chrome/profiles.hpp"

namespace vorrel::chrome {

struct PanelProfile {
    std::string id;
    std::string label;
};

// Folded under es_ES (case and diacritics), outer whitespace and line breaks removed.
std::string normalized(const std::string& text);

// The number of "Perfil 7", "PROFILE 7", "  perfil   07 " or "7"; none otherwise.
std::optional<std::int64_t> profileNumber(const std::string& text);

// Panel profile id → Chrome folder, for the ties that are safe. Independent of list order.
std::map<std::string, std::string> automaticProfileMapping(const std::vector<PanelProfile>& remote,
                                                           const std::vector<ChromeProfile>& local);

}  // namespace vorrel::chrome
