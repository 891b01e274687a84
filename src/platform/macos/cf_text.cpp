// The text services on macOS, through Core Foundation.

#include <CoreFoundation/CoreFoundation.h>

#include <cstdint>
#include <vector>

#include "platform/macos/cf_ref.hpp"
#include "platform/text.hpp"

namespace vorrel::platform::text {

namespace {

using macos::CFRef;

int byteOrder(std::string_view left, std::string_view right) {
    const int order = left.compare(right);
    return order < 0 ? -1 : (order == 0 ? 0 : 1);
}

// The code points of a string, for the scans below that Core Foundation has no call for.
std::vector<UTF32Char> codePoints(CFStringRef text) {
    std::vector<UTF32Char> points;
    const CFIndex length = CFStringGetLength(text);
    for (CFIndex i = 0; i < length; ++i) {
        const UniChar unit = CFStringGetCharacterAtIndex(text, i);
        if (CFStringIsSurrogateHighCharacter(unit) && i + 1 < length) {
            const UniChar low = CFStringGetCharacterAtIndex(text, i + 1);
            if (CFStringIsSurrogateLowCharacter(low)) {
                points.push_back(CFStringGetLongCharacterForSurrogatePair(unit, low));
                ++i;
                continue;
            }
        }
        points.push_back(unit);
    }
    return points;
}

std::string utf8Of(const std::vector<UTF32Char>& points, std::size_t from) {
    std::string text;
    for (std::size_t i = from; i < points.size(); ++i) {
        const UTF32Char c = points[i];
        if (c < 0x80) {
            text.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            text.push_back(static_cast<char>(0xC0 | (c >> 6)));
            text.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            text.push_back(static_cast<char>(0xE0 | (c >> 12)));
            text.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            text.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            text.push_back(static_cast<char>(0xF0 | (c >> 18)));
            text.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            text.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            text.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return text;
}

// Unicode white space and line breaks.
bool isWhiteSpace(UTF32Char c) {
    return CFCharacterSetIsLongCharacterMember(CFCharacterSetGetPredefined(kCFCharacterSetWhitespaceAndNewline), c);
}

// Spaces, tabs and the other space separators (general category Zs and U+0009); line breaks do
// not separate the pieces.
bool separatesPieces(UTF32Char c) {
    return CFCharacterSetIsLongCharacterMember(CFCharacterSetGetPredefined(kCFCharacterSetWhitespace), c);
}

// The length of the UTF-8 sequence that starts `text` (1 to 4), or 0 when it is not one.
// Overlong forms, surrogates and code points above U+10FFFF are none.
std::size_t sequenceAt(std::string_view text, std::size_t at, UTF32Char& point) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    UTF32Char minimum = 0;
    if (lead < 0x80) {
        point = lead;
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, point = lead & 0x1F, minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, point = lead & 0x0F, minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, point = lead & 0x07, minimum = 0x10000;
    } else {
        return 0;
    }
    if (at + length > text.size()) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return 0;
        point = (point << 6) | (byte(i) & 0x3F);
    }
    if (point < minimum || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return 0;
    return length;
}

}  // namespace

struct FinderOrder::State {
    CFRef<CFLocaleRef> locale{CFLocaleCopyCurrent()};
};

FinderOrder::FinderOrder() : state_(std::make_unique<State>()) {}

FinderOrder::~FinderOrder() = default;

// Finder's order, with the options of localizedStandardCompare: letter case and full- or
// half-width forms ignored, digits by their value, the user's locale, and names equal under those
// rules still put in one fixed order (forced ordering) instead of comparing equal.
int FinderOrder::compare(std::string_view left, std::string_view right) const {
    const CFRef<CFStringRef> a = macos::cfString(left);
    const CFRef<CFStringRef> b = macos::cfString(right);
    if (!a || !b) return byteOrder(left, right);
    const CFComparisonResult result = CFStringCompareWithOptionsAndLocale(
        a.get(), b.get(), CFRangeMake(0, CFStringGetLength(a.get())),
        kCFCompareCaseInsensitive | kCFCompareNumerically | kCFCompareLocalized | kCFCompareWidthInsensitive |
            kCFCompareForcedOrdering,
        state_->locale.get());
    return result == kCFCompareLessThan ? -1 : (result == kCFCompareEqualTo ? 0 : 1);
}

std::string foldSpanish(std::string_view text) {
    const CFRef<CFStringRef> source = macos::cfString(text);
    if (!source) return std::string(text);
    const CFRef<CFMutableStringRef> folded(CFStringCreateMutableCopy(kCFAllocatorDefault, 0, source.get()));
    const CFRef<CFStringRef> spanishName = macos::cfString("es_ES");
    const CFRef<CFLocaleRef> spanish(CFLocaleCreate(kCFAllocatorDefault, spanishName.get()));
    if (!folded || !spanish) return std::string(text);
    CFStringLowercase(folded.get(), spanish.get());
    CFStringFold(folded.get(), kCFCompareCaseInsensitive | kCFCompareDiacriticInsensitive, spanish.get());
    CFStringNormalize(folded.get(), kCFStringNormalizationFormC);
    const std::vector<UTF32Char> points = codePoints(folded.get());
    std::size_t begin = 0, end = points.size();
    while (begin < end && isWhiteSpace(points[begin])) ++begin;
    while (end > begin && isWhiteSpace(points[end - 1])) --end;
    return utf8Of(std::vector<UTF32Char>(points.begin() + static_cast<std::ptrdiff_t>(begin),
                                         points.begin() + static_cast<std::ptrdiff_t>(end)),
                  0);
}

std::string volumeNameKey(std::string_view name) {
    const CFRef<CFStringRef> source = macos::cfString(name);
    if (!source) return std::string(name);
    const CFRef<CFMutableStringRef> key(CFStringCreateMutableCopy(kCFAllocatorDefault, 0, source.get()));
    if (!key) return std::string(name);
    CFStringNormalize(key.get(), kCFStringNormalizationFormD);
    CFStringFold(key.get(), kCFCompareCaseInsensitive, nullptr);
    // Folding can compose what was decomposed (and the other way round).
    CFStringNormalize(key.get(), kCFStringNormalizationFormD);
    return utf8Of(codePoints(key.get()), 0);
}

// The whole text against `(?:(?:perfil|profile)\s+)?[0-9]+`, scanned by hand: the pattern is
// fixed and small, and Core Foundation's own regular expressions are not public.
std::optional<std::string> profileNumberText(std::string_view folded) {
    const CFRef<CFStringRef> source = macos::cfString(folded);
    if (!source) return std::nullopt;
    const std::vector<UTF32Char> points = codePoints(source.get());
    const auto startsWith = [&](std::u32string_view word) {
        if (points.size() < word.size()) return false;
        for (std::size_t i = 0; i < word.size(); ++i)
            if (points[i] != word[i]) return false;
        return true;
    };
    const auto digitsFrom = [&](std::size_t at) {
        if (at >= points.size()) return false;
        for (std::size_t i = at; i < points.size(); ++i)
            if (points[i] < U'0' || points[i] > U'9') return false;
        return true;
    };
    bool matches = digitsFrom(0);
    for (std::u32string_view word : {std::u32string_view(U"perfil"), std::u32string_view(U"profile")}) {
        if (matches || !startsWith(word)) continue;
        std::size_t at = word.size();
        if (at >= points.size() || !isWhiteSpace(points[at])) continue;
        while (at < points.size() && isWhiteSpace(points[at])) ++at;
        matches = digitsFrom(at);
    }
    if (!matches) return std::nullopt;
    std::size_t pieceStart = 0;
    for (std::size_t i = 0; i < points.size(); ++i)
        if (separatesPieces(points[i])) pieceStart = i + 1;
    return utf8Of(points, pieceStart);
}

std::string trimWhiteSpace(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        UTF32Char point = 0;
        const std::size_t length = sequenceAt(text, begin, point);
        if (length == 0 || !isWhiteSpace(point)) break;
        begin += length;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // The sequence that ends at `end` starts at its last byte that is no continuation byte.
        std::size_t start = end - 1;
        while (start > begin && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        UTF32Char point = 0;
        if (sequenceAt(text, start, point) != end - start || !isWhiteSpace(point)) break;
        end = start;
    }
    return std::string(text.substr(begin, end - begin));
}

bool isValidUtf8(std::string_view bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
        UTF32Char point = 0;
        const std::size_t length = sequenceAt(bytes, at, point);
        if (length == 0) return false;
        at += length;
    }
    return true;
}

}  // namespace vorrel::platform::text
