#include "core/json.hpp"

#include <algorithm>
#include <memory>
#include <vector>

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

// A pass reads the same small documents again and again: the record before each profile and
// once more in that profile's preauthorization, the same plan and report answers for every
// profile. Parsing is a pure function of the bytes, so the last few small documents parsed are
// kept with their bytes, and the same bytes give the value parsed from them (shared, or copied
// for a caller that owns its value; either is several times cheaper than parsing again). Only
// documents that parsed are kept; every call still compares the whole text. Per thread, so
// that servers in tests parse on their own.
class RecentDocuments {
public:
    static constexpr std::size_t kMaxSize = 256 * 1024;
    static constexpr std::size_t kEntries = 4;

    std::shared_ptr<const Json> find(std::string_view bytes) {
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            if (entries_[i].bytes != bytes) continue;
            std::rotate(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(i),
                        entries_.begin() + static_cast<std::ptrdiff_t>(i) + 1);
            return entries_.front().value;
        }
        return nullptr;
    }

    void keep(std::string_view bytes, std::shared_ptr<const Json> value) {
        if (entries_.size() == kEntries) entries_.pop_back();
        entries_.insert(entries_.begin(), Entry{std::string(bytes), std::move(value)});
    }

private:
    struct Entry {
        std::string bytes;
        std::shared_ptr<const Json> value;
    };
    std::vector<Entry> entries_;
};

thread_local RecentDocuments recent;

}  // namespace

std::shared_ptr<const Json> parseShared(std::string_view bytes) {
    if (bytes.size() > RecentDocuments::kMaxSize) return std::make_shared<const Json>(parse(bytes));
    if (auto known = recent.find(bytes)) return known;
    auto value = std::make_shared<const Json>(parse(bytes));
    recent.keep(bytes, value);
    return value;
}

Json parseJson(std::string_view bytes) {
    if (bytes.size() > RecentDocuments::kMaxSize) return parse(bytes);
    return *parseShared(bytes);
}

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

const Json& objectView(const Json& object, const std::string& key) {
    static const Json empty = Json::object();
    const Json* value = member(object, key);
    return value != nullptr && value->is_object() ? *value : empty;
}

const Json& listView(const Json& object, const std::string& key) {
    static const Json empty = Json::array();
    const Json* value = member(object, key);
    return value != nullptr && value->is_array() ? *value : empty;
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
