#pragma once
// JSON values and the agent's JSON files. nlohmann::json keeps object members in a sorted map,
// so every serialisation here is compact with keys sorted at every level, and the same object
// always yields the same bytes.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/secret.hpp"
#include "platform/files.hpp"

namespace vorrel::core {

using Json = nlohmann::json;
using platform::Path;

// Parses with default strictness: the top-level value must be an object or a list, and
// nesting deeper than kMaxJsonDepth is refused. Fails with nlohmann::json::parse_error.
Json parseJson(std::string_view bytes);
inline constexpr int kMaxJsonDepth = 512;

// A JSON value for documents that carry secrets: every string, list and object it holds lives in
// storage that is wiped when released (WipingAllocator).
using WipingJson = nlohmann::basic_json<std::map, std::vector, WipingString, bool, std::int64_t, std::uint64_t, double,
                                        WipingAllocator>;
// parseJson for such a document. Nothing of `bytes` is left behind on the heap: not in the
// value, not in the parser's own buffers, not in an error: malformed text is refused with an
// error that quotes none of it.
WipingJson parseWipingJson(std::string_view bytes);

// Compact, keys sorted, invalid UTF-8 refused (nlohmann::json::type_error).
std::string serialize(const Json& value);
// serialize's text written into one block of exactly its size, never into a string that grows
// and leaves earlier blocks behind: the caller can wipe the one block (a record with the token).
std::string serializeInOneBlock(const Json& value);

// The value when it is an object, else an empty object.
Json object(const Json& value);
// The same, taking the value over instead of copying it (a whole Preferences document is large).
Json object(Json&& value);

// Lenient member readers: a missing member and one of another type read alike, as no value.
const Json* member(const Json& object, const std::string& key);
std::optional<std::string> stringMember(const Json& object, const std::string& key);
Json objectMember(const Json& object, const std::string& key);
Json listMember(const Json& object, const std::string& key);
bool isTrue(const Json& object, const std::string& key);
// True when the member is the integer `value` (not a string, not a float).
bool isInteger(const Json& object, const std::string& key, std::int64_t value);

}  // namespace vorrel::core
