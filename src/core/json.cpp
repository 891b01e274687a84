#include "core/json.hpp"

namespace vorrel::core {

namespace {

// nlohmann's parser recurses per nesting level; refuse absurd depths before parsing so that a
// hostile document cannot exhaust the stack.
void checkDepth(std::string_view bytes) {
    int depth = 0;
    const std::size_t size = bytes.size();
    for (std::size_t i = 0; i < size; ++i) {
        const char c = bytes[i];
        if (c == '"') {
            // Most of a document is text inside strings: skipped in a loop of its own.
            for (++i; i < size && bytes[i] != '"'; ++i)
                if (bytes[i] == '\\') ++i;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxJsonDepth)
                throw Json::parse_error::create(101, i, "nesting too deep", nullptr);
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
}

Json parse(std::string_view bytes) {
    checkDepth(bytes);
    Json value;
    try {
        value = Json::parse(bytes.begin(), bytes.end());
    } catch (const Json::out_of_range& error) {
        // A number beyond what a double holds ("1e400") is refused like any other bad text.
        throw Json::parse_error::create(101, 0, error.what(), nullptr);
    }
    if (!value.is_object() && !value.is_array())
        throw Json::parse_error::create(101, 0, "top-level value is neither an object nor a list", nullptr);
    return value;
}

}  // namespace

Json parseJson(std::string_view bytes) { return parse(bytes); }

std::string serialize(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::strict); }

Json object(const Json& value) { return value.is_object() ? value : Json::object(); }

Json object(Json&& value) { return value.is_object() ? std::move(value) : Json::object(); }

const Json* member(const Json& object, const std::string& key) {
    if (!object.is_object()) return nullptr;
    auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

std::optional<std::string> stringMember(const Json& object, const std::string& key) {
    const Json* value = member(object, key);
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

Json objectMember(const Json& object, const std::string& key) {
    const Json* value = member(object, key);
    return value != nullptr && value->is_object() ? *value : Json::object();
}

Json listMember(const Json& object, const std::string& key) {
    const Json* value = member(object, key);
    return value != nullptr && value->is_array() ? *value : Json::array();
}

bool isTrue(const Json& object, const std::string& key) {
    const Json* value = member(object, key);
    return value != nullptr && value->is_boolean() && value->get<bool>();
}

bool isInteger(const Json& object, const std::string& key, std::int64_t expected) {
    const Json* value = member(object, key);
    if (value == nullptr) return false;
    if (value->is_number_unsigned()) return expected >= 0 && value->get<std::uint64_t>() == static_cast<std::uint64_t>(expected);
    return value->is_number_integer() && value->get<std::int64_t>() == expected;
}

}  // namespace vorrel::core
