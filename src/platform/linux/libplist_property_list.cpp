// Property lists on Linux, through libplist.

#include "core/plist.hpp"

#include <dlfcn.h>
#include <plist/plist.h>

#include <cstdlib>
#include <memory>

namespace vorrel::core {

namespace {

// libplist is loaded the first time a property list is read or written, not at every start:
// the periodic pass reads none, and each shared library loaded at start costs every run its
// mapping. Its functions are looked up once, with the types its header gives them.
#define VORREL_PLIST_FUNCTIONS(X)                                                                     \
    X(plist_new_dict) X(plist_new_array) X(plist_new_string) X(plist_new_bool) X(plist_new_uint)    \
    X(plist_new_real) X(plist_new_data) X(plist_free) X(plist_dict_set_item) X(plist_array_append_item) \
    X(plist_get_node_type) X(plist_dict_new_iter) X(plist_dict_next_item) X(plist_array_get_size)    \
    X(plist_array_get_item) X(plist_get_string_ptr) X(plist_get_key_val) X(plist_get_bool_val)        \
    X(plist_get_uint_val) X(plist_get_real_val) X(plist_get_data_val) X(plist_get_date_val)           \
    X(plist_to_xml) X(plist_to_xml_free) X(plist_from_memory)

struct Library {
#define VORREL_PLIST_MEMBER(name) decltype(&::name) name = nullptr;
    VORREL_PLIST_FUNCTIONS(VORREL_PLIST_MEMBER)
#undef VORREL_PLIST_MEMBER
};

// Fails with PlistError when the library or one of its functions is missing.
const Library& libplist() {
    // static-state: the library, loaded on first use, stays loaded for the process; only its functions are kept.
    static const Library library = [] {
        void* handle = dlopen(VORREL_PLIST_SONAME, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) throw PlistError(std::string("libplist could not be loaded: ") + dlerror());
        Library loaded;
#define VORREL_PLIST_LOOKUP(name)                                              \
    loaded.name = reinterpret_cast<decltype(&::name)>(dlsym(handle, #name)); \
    if (loaded.name == nullptr) throw PlistError("libplist has no " #name);
        VORREL_PLIST_FUNCTIONS(VORREL_PLIST_LOOKUP)
#undef VORREL_PLIST_LOOKUP
        return loaded;
    }();
    return library;
}

#undef VORREL_PLIST_FUNCTIONS

struct PlistFree {
    void operator()(void* node) const { libplist().plist_free(static_cast<plist_t>(node)); }
};
using Owned = std::unique_ptr<void, PlistFree>;

// libplist takes C strings: a zero byte would silently cut the text short (and XML has no
// form for it at all), so such a text has no property-list form.
const char* withoutZero(const std::string& text) {
    if (text.find('\0') != std::string::npos) throw PlistError("text with a zero byte in a property list");
    return text.c_str();
}

plist_t toNode(const Json& value) {
    switch (value.type()) {
        case Json::value_t::object: {
            plist_t dict = libplist().plist_new_dict();
            Owned guard(dict);
            for (const auto& [key, item] : value.items()) {
                const char* name = withoutZero(key);
                libplist().plist_dict_set_item(dict, name, toNode(item));
            }
            return static_cast<plist_t>(guard.release());
        }
        case Json::value_t::array: {
            plist_t array = libplist().plist_new_array();
            Owned guard(array);
            for (const auto& item : value) libplist().plist_array_append_item(array, toNode(item));
            return static_cast<plist_t>(guard.release());
        }
        case Json::value_t::string: return libplist().plist_new_string(withoutZero(value.get_ref<const std::string&>()));
        case Json::value_t::boolean: return libplist().plist_new_bool(value.get<bool>() ? 1 : 0);
        case Json::value_t::number_unsigned: return libplist().plist_new_uint(value.get<std::uint64_t>());
        case Json::value_t::number_integer:
            if (value.get<std::int64_t>() < 0) throw PlistError("negative integer in a property list");
            return libplist().plist_new_uint(static_cast<std::uint64_t>(value.get<std::int64_t>()));
        case Json::value_t::number_float: return libplist().plist_new_real(value.get<double>());
        case Json::value_t::binary: {
            const auto& bytes = value.get_binary();
            return libplist().plist_new_data(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        }
        default: throw PlistError("value without a property-list form");
    }
}

Json fromNode(plist_t node, int depth) {
    if (depth > kMaxJsonDepth) throw PlistError("property list nested too deep");
    switch (libplist().plist_get_node_type(node)) {
        case PLIST_DICT: {
            Json object = Json::object();
            plist_dict_iter iterator = nullptr;
            libplist().plist_dict_new_iter(node, &iterator);
            for (;;) {
                char* key = nullptr;
                plist_t item = nullptr;
                libplist().plist_dict_next_item(node, iterator, &key, &item);
                if (item == nullptr) {
                    std::free(key);
                    break;
                }
                object[key ? key : ""] = fromNode(item, depth + 1);
                std::free(key);
            }
            std::free(iterator);
            return object;
        }
        case PLIST_ARRAY: {
            Json list = Json::array();
            const uint32_t size = libplist().plist_array_get_size(node);
            for (uint32_t i = 0; i < size; ++i) list.push_back(fromNode(libplist().plist_array_get_item(node, i), depth + 1));
            return list;
        }
        case PLIST_STRING: {
            // By pointer and length: libplist's copying accessor asserts (ends the process) on a
            // string that holds a zero byte, which an XML property list may carry.
            uint64_t length = 0;
            const char* text = libplist().plist_get_string_ptr(node, &length);
            return text ? std::string(text, static_cast<std::size_t>(length)) : std::string();
        }
        case PLIST_KEY: {
            char* text = nullptr;
            libplist().plist_get_key_val(node, &text);
            std::string value = text ? text : "";
            std::free(text);
            return value;
        }
        case PLIST_BOOLEAN: {
            uint8_t value = 0;
            libplist().plist_get_bool_val(node, &value);
            return value != 0;
        }
        case PLIST_UINT: {
            uint64_t value = 0;
            libplist().plist_get_uint_val(node, &value);
            return value;
        }
        case PLIST_REAL: {
            double value = 0;
            libplist().plist_get_real_val(node, &value);
            return value;
        }
        case PLIST_DATA: {
            char* bytes = nullptr;
            uint64_t length = 0;
            libplist().plist_get_data_val(node, &bytes, &length);
            Json::binary_t::container_type data(bytes, bytes + length);
            std::free(bytes);
            return Json::binary(std::move(data));
        }
        case PLIST_DATE: {
            int32_t seconds = 0, microseconds = 0;
            libplist().plist_get_date_val(node, &seconds, &microseconds);
            return seconds + microseconds / 1e6;
        }
        default: return nullptr;
    }
}

}  // namespace

std::string plistXml(const Json& value) {
    Owned root(toNode(value));
    char* xml = nullptr;
    uint32_t length = 0;
    libplist().plist_to_xml(static_cast<plist_t>(root.get()), &xml, &length);
    if (xml == nullptr) throw PlistError("property list could not be written");
    std::string text(xml, length);
    libplist().plist_to_xml_free(xml);
    return text;
}

namespace {

Owned parsed(std::string_view bytes) {
    if (bytes.empty() || bytes.size() > UINT32_MAX) throw PlistError("not a property list");
    plist_t node = nullptr;
    libplist().plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &node);
    if (node == nullptr) throw PlistError("not a property list");
    return Owned(node);
}

std::string xmlOf(plist_t node) {
    char* xml = nullptr;
    uint32_t length = 0;
    libplist().plist_to_xml(node, &xml, &length);
    if (xml == nullptr) throw PlistError("property list could not be written");
    std::string text(xml, length);
    libplist().plist_to_xml_free(xml);
    return text;
}

}  // namespace

std::string plistWithStringList(std::string_view bytes, const std::string& key, const std::vector<std::string>& strings) {
    Owned root = parsed(bytes);
    auto* dict = static_cast<plist_t>(root.get());
    if (libplist().plist_get_node_type(dict) != PLIST_DICT) throw PlistError("not a dictionary");
    // The key is checked before the list is made: a refusal after the list has been let go
    // would leak it.
    const char* name = withoutZero(key);
    Owned list(libplist().plist_new_array());
    for (const std::string& text : strings)
        libplist().plist_array_append_item(static_cast<plist_t>(list.get()), libplist().plist_new_string(withoutZero(text)));
    // The dictionary takes the list over (and frees the one it replaces).
    libplist().plist_dict_set_item(dict, name, static_cast<plist_t>(list.release()));
    return xmlOf(dict);
}

Json parsePlist(std::string_view bytes) {
    if (bytes.empty() || bytes.size() > UINT32_MAX) throw PlistError("not a property list");
    plist_t node = nullptr;
    libplist().plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &node);
    if (node == nullptr) throw PlistError("not a property list");
    Owned root(node);
    return fromNode(node, 0);
}

}  // namespace vorrel::core
