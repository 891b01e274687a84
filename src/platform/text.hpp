#pragma once
// The text services of the platform: Finder's order of names, the folding under which the
// panel's labels and Chrome's profile names are compared, and the few Unicode questions the
// agent asks about UTF-8 text. Linux answers them with ICU, macOS with Core Foundation.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vorrel::platform::text {

// Finder's ordering of names: the user's locale, letter case and full- or half-width forms
// ignored while accents still count, runs of digits compared by their value. Names equal under
// those rules but not the same text are still put in one fixed order (case, then the code
// points), as Finder does: zero only for the same text. Made once per sort.
class FinderOrder {
public:
    FinderOrder();
    ~FinderOrder();
    FinderOrder(const FinderOrder&) = delete;
    FinderOrder& operator=(const FinderOrder&) = delete;
    // Negative, zero or positive as `left` comes before, with or after `right`.
    int compare(std::string_view left, std::string_view right) const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Lower case under es_ES, case-folded, diacritics removed (composed again afterwards) and
// white space trimmed at both ends.
std::string foldSpanish(std::string_view text);

// A file name as a Mac volume (APFS or HFS+ in their default, case-insensitive form) compares
// it: letter case folded and canonical equivalents made one (decomposed), so that two names with
// the same key are one file there ("Ana" and "ana", "José" composed and decomposed).
std::string volumeNameKey(std::string_view name);

// Whether the whole of a folded text is a profile number: an optional "perfil" or "profile"
// followed by white space, then ASCII digits. When it is, the part after the last space
// separator (a tab or a Unicode space) is returned; that part is the number's text.
std::optional<std::string> profileNumberText(std::string_view folded);

// Unicode white space (the spaces, tabs and line breaks of every script) removed at both ends;
// trimming stops at bytes that are not UTF-8.
std::string trimWhiteSpace(std::string_view text);

// Strict UTF-8: overlong forms, surrogates and code points above U+10FFFF are refused.
bool isValidUtf8(std::string_view bytes);

}  // namespace vorrel::platform::text
