#include "chrome/profile_mapping.hpp"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <charconv>
#include <memory>
#include <set>

namespace vorrel::chrome {

namespace {

icu::UnicodeString withoutMarks(const icu::UnicodeString& text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) return text;
    const icu::UnicodeString decomposed = nfd->normalize(text, status);
    if (U_FAILURE(status)) return text;
    icu::UnicodeString bare;
    for (int32_t i = 0; i < decomposed.length();) {
        const UChar32 c = decomposed.char32At(i);
        if (u_charType(c) != U_NON_SPACING_MARK) bare.append(c);
        i += U16_LENGTH(c);
    }
    icu::UnicodeString composed = nfc->normalize(bare, status);
    return U_FAILURE(status) ? bare : composed;
}

icu::UnicodeString trimmed(const icu::UnicodeString& text) {
    int32_t start = 0;
    int32_t end = text.length();
    while (start < end && u_isUWhiteSpace(text.char32At(start))) start = text.moveIndex32(start, 1);
    while (end > start) {
        const int32_t previous = text.moveIndex32(end, -1);
        if (!u_isUWhiteSpace(text.char32At(previous))) break;
        end = previous;
    }
    return icu::UnicodeString(text, start, end - start);
}

icu::UnicodeString normalizedText(const std::string& text) {
    icu::UnicodeString folded = icu::UnicodeString::fromUTF8(text);
    folded.toLower(icu::Locale("es", "ES"));
    folded.foldCase(U_FOLD_CASE_DEFAULT);
    // Case mapping can leave combining marks behind (a dotted capital I), so accents go last.
    return trimmed(withoutMarks(folded));
}

// Spaces, tabs and the other space separators; line breaks do not separate the pieces.
bool separatesPieces(UChar32 c) { return c == u'\t' || u_charType(c) == U_SPACE_SEPARATOR; }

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

std::string normalized(const std::string& text) {
    std::string result;
    return normalizedText(text).toUTF8String(result);
}

std::optional<std::int64_t> profileNumber(const std::string& text) {
    const icu::UnicodeString t = normalizedText(text);

    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(
        new icu::RegexMatcher(icu::UnicodeString(u"^(?:(?:perfil|profile)\\s+)?[0-9]+$"), t, 0, status));
    if (U_FAILURE(status) || !matcher->matches(status) || U_FAILURE(status)) return std::nullopt;

    int32_t pieceStart = 0;
    for (int32_t i = 0; i < t.length(); i = t.moveIndex32(i, 1))
        if (separatesPieces(t.char32At(i))) pieceStart = t.moveIndex32(i, 1);
    std::string piece;
    icu::UnicodeString(t, pieceStart).toUTF8String(piece);
    if (piece.empty()) return std::nullopt;

    std::int64_t number = 0;
    const char* end = piece.data() + piece.size();
    const auto [stop, error] = std::from_chars(piece.data(), end, number);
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

    std::vector<const Panel*> remainingPanels;
    for (const auto& panel : panels)
        if (!result.contains(panel.id)) remainingPanels.push_back(&panel);
    std::vector<const Local*> remainingChromes;
    for (const auto& chrome : chromes)
        if (!reserved.contains(chrome.folder)) remainingChromes.push_back(&chrome);

    for (const Panel* panel : remainingPanels) {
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
        if (chromeMatches == 1) result[panel->id] = match->folder;
    }
    return result;
}

}  // namespace vorrel::chrome
