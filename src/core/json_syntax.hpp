#pragma once
// A check of JSON text that allocates nothing and keeps nothing of what it reads, for documents
// that carry secrets: the JSON parser's own error names the text where it stopped (a pass
// phrase inside a malformed bundle), in strings of its own that are freed unwiped.

#include <cstddef>
#include <optional>
#include <string_view>

namespace vorrel::core {

// Where the text stops being one JSON value as the parser reads it (RFC 8259: one value with
// white space around it, strings of valid UTF-8 with well-formed escapes and paired
// surrogates; a UTF-8 byte order mark may lead); none when it is one. Nesting is not limited
// here (checked before, without recursion).
std::optional<std::size_t> jsonSyntaxError(std::string_view text);

}  // namespace vorrel::core
