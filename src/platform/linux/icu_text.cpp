// The text services on Linux, through ICU.

#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <climits>
#include <cstdint>
#include <memory>

#include "platform/text.hpp"

namespace vorrel::platform::text {

namespace {

// The user's locale as ICU takes it from the environment. A "C" or "POSIX" environment names
// no language at all, and ICU's POSIX collation orders by code point (capitals first), which
// would break the case-insensitive order; the root collation stands in for it.
icu::Locale userLocale() {
    const icu::Locale& locale = icu::Locale::getDefault();
    const std::string variant = locale.getVariant();
    if (variant == "POSIX" || variant == "posix") return icu::Locale::getRoot();
    return locale;
}

int byteOrder(std::string_view left, std::string_view right) {
    const int order = left.compare(right);
    return order < 0 ? -1 : (order == 0 ? 0 : 1);
}

icu::UnicodeString unicode(std::string_view text) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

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

// Spaces, tabs and the other space separators; line breaks do not separate the pieces.
bool separatesPieces(UChar32 c) { return c == u'\t' || u_charType(c) == U_SPACE_SEPARATOR; }

}  // namespace

struct FinderOrder::State {
    std::unique_ptr<icu::Collator> collator;
    // The same collator at tertiary strength, upper case first: the fixed order of names that
    // differ only in case or width.
    std::unique_ptr<icu::Collator> tiebreak;
};

FinderOrder::FinderOrder() : state_(std::make_unique<State>()) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Collator>& collator = state_->collator;
    collator.reset(icu::Collator::createInstance(userLocale(), status));
    if (U_FAILURE(status) || !collator) {
        status = U_ZERO_ERROR;
        collator.reset(icu::Collator::createInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status)) collator.reset();
    }
    if (!collator) return;
    status = U_ZERO_ERROR;
    collator->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
    if (U_FAILURE(status)) {
        collator.reset();
        return;
    }
    // Upper case first, as Core Foundation's forced ordering puts "AAA" before "aaa".
    state_->tiebreak.reset(collator->clone());
    if (state_->tiebreak) {
        state_->tiebreak->setStrength(icu::Collator::TERTIARY);
        state_->tiebreak->setAttribute(UCOL_CASE_FIRST, UCOL_UPPER_FIRST, status);
        if (U_FAILURE(status)) state_->tiebreak.reset();
    }
    collator->setStrength(icu::Collator::SECONDARY);
}

FinderOrder::~FinderOrder() = default;

int FinderOrder::compare(std::string_view left, std::string_view right) const {
    if (!state_->collator) return byteOrder(left, right);
    UErrorCode status = U_ZERO_ERROR;
    const icu::UnicodeString a = unicode(left);
    const icu::UnicodeString b = unicode(right);
    UCollationResult result = state_->collator->compare(a, b, status);
    if (U_SUCCESS(status) && result == UCOL_EQUAL && state_->tiebreak) result = state_->tiebreak->compare(a, b, status);
    if (U_FAILURE(status) || result == UCOL_EQUAL) return byteOrder(left, right);
    return result == UCOL_LESS ? -1 : 1;
}

std::string foldSpanish(std::string_view text) {
    icu::UnicodeString folded = unicode(text);
    folded.toLower(icu::Locale("es", "ES"));
    folded.foldCase(U_FOLD_CASE_DEFAULT);
    // Case mapping can leave combining marks behind (a dotted capital I), so accents go last.
    std::string result;
    return trimmed(withoutMarks(folded)).toUTF8String(result);
}

std::string volumeNameKey(std::string_view name) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    if (U_FAILURE(status)) return std::string(name);
    icu::UnicodeString key = nfd->normalize(unicode(name), status);
    if (U_FAILURE(status)) return std::string(name);
    key.foldCase(U_FOLD_CASE_DEFAULT);
    // Folding can compose what was decomposed (and the other way round).
    key = nfd->normalize(key, status);
    if (U_FAILURE(status)) return std::string(name);
    std::string result;
    return key.toUTF8String(result);
}

std::optional<std::string> profileNumberText(std::string_view folded) {
    const icu::UnicodeString t = unicode(folded);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(
        new icu::RegexMatcher(icu::UnicodeString(u"^(?:(?:perfil|profile)\\s+)?[0-9]+$"), t, 0, status));
    if (U_FAILURE(status) || !matcher->matches(status) || U_FAILURE(status)) return std::nullopt;

    int32_t pieceStart = 0;
    for (int32_t i = 0; i < t.length(); i = t.moveIndex32(i, 1))
        if (separatesPieces(t.char32At(i))) pieceStart = t.moveIndex32(i, 1);
    std::string piece;
    icu::UnicodeString(t, pieceStart).toUTF8String(piece);
    return piece;
}

std::string trimWhiteSpace(std::string_view text) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    if (text.size() > static_cast<std::size_t>(INT32_MAX)) return std::string(text);
    const std::int32_t length = static_cast<std::int32_t>(text.size());
    std::int32_t begin = 0;
    while (begin < length) {
        std::int32_t next = begin;
        UChar32 c = 0;
        U8_NEXT(bytes, next, length, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        begin = next;
    }
    std::int32_t end = length;
    while (end > begin) {
        std::int32_t previous = end;
        UChar32 c = 0;
        U8_PREV(bytes, begin, previous, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        end = previous;
    }
    return std::string(text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin)));
}

// ICU's converter is strict: overlong forms, surrogates and code points above U+10FFFF are
// refused, not replaced.
bool isValidUtf8(std::string_view bytes) {
    if (bytes.size() > static_cast<std::size_t>(INT32_MAX)) return false;
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = 0;
    u_strFromUTF8(nullptr, 0, &length, bytes.data(), static_cast<int32_t>(bytes.size()), &status);
    return status == U_BUFFER_OVERFLOW_ERROR || status == U_STRING_NOT_TERMINATED_WARNING || U_SUCCESS(status);
}

}  // namespace vorrel::platform::text
