#pragma once
// Property lists through libplist, exchanged with the rest of the agent as JSON values:
// dictionaries as objects, arrays as lists, strings, booleans, integers and reals as
// themselves, data as JSON binary values.

#include <stdexcept>
#include <string>
#include <string_view>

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

}  // namespace vorrel::core
