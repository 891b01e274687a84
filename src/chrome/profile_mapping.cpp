/*
 * Ties panel profiles to Chrome folders by comparing values prepared once: the folded name and the
 * number found in it. Whole names are tried first, and the number round sees only what they left
 * over. Both rounds count the matches on either side instead of taking the first, so doubt gives
 * no tie and list order has no effect.
 */
#include "chrome/profile_mapping.hpp"

#include <charconv>
#include <set>

#include "platform/text.hpp"

namespace vorrel::chrome {

namespace {

struct Panel {
    std::string id;
    std::string name;
    std::optional<std::int64_t> number;
};

struct Local {
    std::string folder;
    std::string name;
    std::optional<std::int64_t> number;
};

}  // namespace

std::string normalized(const std::string& text) { return platform::text::foldSpanish(text); }

std::optional<std::int64_t> profileNumber(const std::string& text) {
    const std::optional<std::string> piece = platform::text::profileNumberText(normalized(text));
    if (!piece || piece->empty()) return std::nullopt;
    std::int64_t number = 0;
    const char* end = piece->data() + piece->size();
    // "07" gives 7, so leading zeros do not matter. Digits too large for 64 bits, or anything left
    // after them, mean no number.
    const auto [stop, error] = std::from_chars(piece->data(), end, number);
    if (error != std::errc() || stop != end) return std::nullopt;
    return number;
}

std::map<std::string, std::string> automaticProfileMapping(const std::vector<PanelProfile>& remote,
                                                           const std::vector<ChromeProfile>& local) {
    std::vector<Panel> panels;
    for (const auto& profile : remote) {
        panels.push_back({profile.id, normalized(profile.label), profileNumber(profile.label)});
    }
    std::vector<Local> chromes;
    for (const auto& profile : local) {
        chromes.push_back({profile.folder, normalized(profile.name), profileNumber(profile.name)});
    }

    std::map<std::string, std::string> result;
    std::set<std::string> reserved;

    // Whole names first, and only where the name is unique on both sides, so that a later
    // number match can never take a profile that someone named exactly.
    for (const auto& panel : panels) {
        const Local* match = nullptr;
        int chromeMatches = 0;
        for (const auto& chrome : chromes) {
            if (chrome.name != panel.name) continue;
            ++chromeMatches;
            match = &chrome;
        }
        if (chromeMatches != 1) continue;
        int panelMatches = 0;
        for (const auto& other : panels)
            if (other.name == panel.name) ++panelMatches;
        if (panelMatches != 1) continue;
        result[panel.id] = match->folder;
        reserved.insert(match->folder);
    }

    // Pointers into `panels`, which must not change from here on. A panel whose name was ambiguous
    // is still among them.
    std::vector<const Panel*> remainingPanels;
    for (const auto& panel : panels)
        if (!result.contains(panel.id)) remainingPanels.push_back(&panel);
    std::vector<const Local*> remainingChromes;
    for (const auto& chrome : chromes)
        if (!reserved.contains(chrome.folder)) remainingChromes.push_back(&chrome);

    for (const Panel* panel : remainingPanels) {
        // Two empty optionals compare equal, so without this check a panel and a Chrome profile
        // that both lack a number would match.
        if (!panel->number) continue;
        int panelMatches = 0;
        for (const Panel* other : remainingPanels)
            if (other->number == panel->number) ++panelMatches;
        if (panelMatches != 1) continue;
        const Local* match = nullptr;
        int chromeMatches = 0;
        for (const Local* chrome : remainingChromes) {
            if (chrome->number != panel->number) continue;
            ++chromeMatches;
            match = chrome;
        }
        // Nothing needs reserving here: the panel is the only remaining one with its number, so no
        // other can reach this folder.
        if (chromeMatches == 1) result[panel->id] = match->folder;
    }
    return result;
}

}  // namespace vorrel::chrome
