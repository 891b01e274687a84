#pragma once
// Small rules on the bytes of UTF-8 text that several parts of the agent share.

#include <string>
#include <string_view>

namespace vorrel::core {

// `text` with ASCII letters in lower case; every other byte as it is.
std::string lowerCaseAscii(std::string text);

// `text` with every control character (C0, DEL, and C1 written as U+0080 to U+009F) replaced by
// `replacement`: the start of every escape and cursor sequence, and what a property list or a
// file name should not hold.
std::string replacingControlCharacters(std::string_view text, std::string_view replacement);

// Each byte as two lowercase hexadecimal digits ("%02x").
std::string encodeHex(std::string_view bytes);

}  // namespace vorrel::core
