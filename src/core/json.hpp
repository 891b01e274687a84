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

// Parses with default strictness: the top-level value must be an object or a list; nesting
// deeper than kMaxJsonDepth and a text of more than kMaxJsonValues values are refused before
// anything is built. Fails with nlohmann::json::parse_error.
Json parseJson(std::string_view bytes);
inline constexpr int kMaxJsonDepth = 512;
// The values a text may hold, whatever its size in bytes: a parsed value takes from 16 bytes (a
// number in a list) to about 160 (an empty object under a key of its own) beside the bytes of its
// text, so that with the byte caps of the agent's files (64 MiB at most) reading and rewriting
// any of them stays well under 512 MB.
inline constexpr std::size_t kMaxJsonValues = 1'000'000;

// The values of a JSON text, as parseJson counts them: the top-level value, and in every list
// or object one value more than it has commas, unless it is empty; what stands inside strings
// does not count (exact for a valid text, and every value after the first takes a byte).
std::size_t jsonValueCount(std::string_view text);

// Refuses, with FileError ("write", `path`, EFBIG), a text that its reader would refuse: more
// than `limit` bytes or more than kMaxJsonValues values. Writers call it before they write, so
// that the agent never writes a file it then cannot read.
void checkReadable(std::string_view text, std::size_t limit, const Path& path);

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
