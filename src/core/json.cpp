#include "core/json.hpp"

#include <cerrno>
#include <iterator>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

#include "core/json_syntax.hpp"

// The parser keeps the raw text of the token it reads in a buffer of its own, a std::vector of
// the input's character type with the standard allocator, that grows, is reused from token to
// token and is released unwiped. A document read as bytes of a character type of the agent's own
// gets that buffer a wiping allocator too (an allocator for a type of the program's own may be
// given in place of the standard one); its string values still go into WipingString.
namespace vorrel::core {
namespace {
enum class SecretByte : char {};
}  // namespace
}  // namespace vorrel::core

template <>
struct std::char_traits<vorrel::core::SecretByte> {
    using char_type = vorrel::core::SecretByte;
    using int_type = int;
    using off_type = std::streamoff;
    using pos_type = std::streampos;
    using state_type = std::mbstate_t;
    static constexpr int_type to_int_type(char_type c) noexcept { return static_cast<unsigned char>(c); }
    static constexpr char_type to_char_type(int_type i) noexcept { return static_cast<char_type>(i); }
    static constexpr int_type eof() noexcept { return -1; }
    static constexpr bool eq_int_type(int_type a, int_type b) noexcept { return a == b; }
    static constexpr int_type not_eof(int_type i) noexcept { return i == eof() ? 0 : i; }
};

template <>
class std::allocator<vorrel::core::SecretByte> : public vorrel::core::WipingAllocator<vorrel::core::SecretByte> {
public:
    using size_type = std::size_t;
    using difference_type = std::ptrdiff_t;
    allocator() noexcept = default;
    template <class U>
    allocator(const allocator<U>&) noexcept {}
};

namespace vorrel::core {

namespace {

// The bytes of a text as SecretByte, read in place.
class SecretBytes {
public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = SecretByte;
    using difference_type = std::ptrdiff_t;
    using pointer = const SecretByte*;
    using reference = SecretByte;

    SecretBytes() = default;
    explicit SecretBytes(const char* at) : at_(at) {}
    SecretByte operator*() const { return static_cast<SecretByte>(*at_); }
    SecretBytes& operator++() {
        ++at_;
        return *this;
    }
    SecretBytes operator++(int) {
        SecretBytes before = *this;
        ++at_;
        return before;
    }
    bool operator==(const SecretBytes& other) const { return at_ == other.at_; }

private:
    const char* at_ = nullptr;
};

// What a text holds at most, found in one pass over its bytes.
struct Shape {
    bool tooDeep = false;
    std::size_t at = 0;  // where nesting went too deep
    std::size_t values = 1;
};

Shape shapeOf(std::string_view bytes) {
    Shape shape;
    int depth = 0;
    const std::size_t size = bytes.size();
    for (std::size_t i = 0; i < size; ++i) {
        const char c = bytes[i];
        if (c == '"') {
            // Most of a document is text inside strings: skipped in a loop of its own.
            for (++i; i < size && bytes[i] != '"'; ++i)
                if (bytes[i] == '\\') ++i;
        } else if (c == '[' || c == '{') {
            // A list or object holds one value more than it has commas, unless it is empty.
            std::size_t next = i + 1;
            while (next < size && (bytes[next] == ' ' || bytes[next] == '\t' || bytes[next] == '\n' || bytes[next] == '\r'))
                ++next;
            if (next < size && bytes[next] != (c == '[' ? ']' : '}')) ++shape.values;
            if (++depth > kMaxJsonDepth && !shape.tooDeep) {
                shape.tooDeep = true;
                shape.at = i;
            }
        } else if (c == ']' || c == '}') {
            --depth;
        } else if (c == ',') {
            ++shape.values;
        }
    }
    return shape;
}

// nlohmann's parser recurses per nesting level, and every value it builds takes memory of its
// own: absurd depths and counts are refused before parsing, so that a hostile document can
// exhaust neither the stack nor the heap.
void checkShape(std::string_view bytes) {
    const Shape shape = shapeOf(bytes);
    if (shape.tooDeep) throw Json::parse_error::create(101, shape.at, "nesting too deep", nullptr);
    if (shape.values > kMaxJsonValues)
        throw Json::parse_error::create(101, 0, "more than " + std::to_string(kMaxJsonValues) + " values", nullptr);
}

template <class Value, class Iterator>
Value parse(Iterator first, Iterator last, std::string_view bytes) {
    checkShape(bytes);
    // A document that may hold a secret: malformed text is refused here, before the parser
    // could quote any of it in its error.
    if constexpr (std::is_same_v<Value, WipingJson>) {
        if (const std::optional<std::size_t> at = jsonSyntaxError(bytes))
            throw Json::parse_error::create(101, *at, "syntax error in a document that may hold a secret", nullptr);
    }
    Value value;
    try {
        value = Value::parse(first, last);
    } catch (const Json::out_of_range& error) {
        // A number beyond what a double holds ("1e400") is refused like any other bad text.
        throw Json::parse_error::create(101, 0, error.what(), nullptr);
    }
    if (!value.is_object() && !value.is_array())
        throw Json::parse_error::create(101, 0, "top-level value is neither an object nor a list", nullptr);
    return value;
}

Json parse(std::string_view bytes) { return parse<Json>(bytes.begin(), bytes.end(), bytes); }

}  // namespace

WipingJson parseWipingJson(std::string_view bytes) {
    return parse<WipingJson>(SecretBytes(bytes.data()), SecretBytes(bytes.data() + bytes.size()), bytes);
}

Json parseJson(std::string_view bytes) { return parse(bytes); }

std::size_t jsonValueCount(std::string_view text) { return shapeOf(text).values; }

void checkReadable(std::string_view text, std::size_t limit, const Path& path) {
    if (text.size() > limit || jsonValueCount(text) > kMaxJsonValues) throw platform::FileError("write", path, EFBIG);
}

std::string serialize(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::strict); }

std::string serializeInOneBlock(const Json& value) {
    // Written once where every block the text outgrows is wiped as it goes, then copied into a
    // string of its size.
    std::vector<char, WipingAllocator<char>> bytes;
    nlohmann::detail::serializer<Json>(nlohmann::detail::output_adapter<char>(bytes), ' ', Json::error_handler_t::strict)
        .dump(value, false, false, 0);
    return std::string(bytes.data(), bytes.size());
}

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
