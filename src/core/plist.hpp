#pragma once
// Property lists (Core Foundation's on a Mac, libplist on Linux), exchanged with the rest of the agent as JSON values:
// dictionaries as objects, arrays as lists, strings, booleans, integers and reals as
// themselves, data as JSON binary values.

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace vorrel::core {

class PlistError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Apple's XML property-list format, version 1.0. Fails with PlistError for a value that has
// no property-list form (null, a negative integer, a text holding a zero byte).
std::string plistXml(const Json& value);

// Any property-list format (XML or binary). Fails with PlistError when the bytes are none.
Json parsePlist(std::string_view bytes);

// The property list `bytes` (any format), whose top level must be a dictionary, as XML with
// the member `key` set to the list of `strings`. Every other member keeps its value and its
// type as read (a date stays a date, data stays data), which a round trip through JSON values
// cannot promise. Fails with PlistError as parsePlist and plistXml do.
std::string plistWithStringList(std::string_view bytes, const std::string& key, const std::vector<std::string>& strings);

}  // namespace vorrel::core
