// Property lists on macOS, through Core Foundation's CFPropertyList.

#include <CoreFoundation/CoreFoundation.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "core/plist.hpp"
#include "platform/macos/cf_ref.hpp"

namespace vorrel::core {

namespace {

using platform::macos::CFRef;

// Same forms as on Linux: a text holding a zero byte has no XML form, and neither have null
// and negative integers.
CFRef<CFStringRef> text(const std::string& value) {
    if (value.find('\0') != std::string::npos) throw PlistError("text with a zero byte in a property list");
    CFRef<CFStringRef> string = platform::macos::cfString(value);
    if (!string) throw PlistError("text that is not UTF-8 in a property list");
    return string;
}

CFRef<CFPropertyListRef> toNode(const Json& value) {
    switch (value.type()) {
        case Json::value_t::object: {
            CFRef<CFMutableDictionaryRef> dictionary(CFDictionaryCreateMutable(
                kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
            for (const auto& [key, item] : value.items()) {
                const CFRef<CFStringRef> name = text(key);
                const CFRef<CFPropertyListRef> node = toNode(item);
                CFDictionarySetValue(dictionary.get(), name.get(), node.get());
            }
            return CFRef<CFPropertyListRef>::retained(dictionary.get());
        }
        case Json::value_t::array: {
            CFRef<CFMutableArrayRef> array(CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks));
            for (const auto& item : value) {
                const CFRef<CFPropertyListRef> node = toNode(item);
                CFArrayAppendValue(array.get(), node.get());
            }
            return CFRef<CFPropertyListRef>::retained(array.get());
        }
        case Json::value_t::string: return CFRef<CFPropertyListRef>::retained(text(value.get_ref<const std::string&>()).get());
        case Json::value_t::boolean: return CFRef<CFPropertyListRef>::retained(value.get<bool>() ? kCFBooleanTrue : kCFBooleanFalse);
        case Json::value_t::number_unsigned: {
            const std::uint64_t number = value.get<std::uint64_t>();
            // A CFNumber holds signed 64-bit integers.
            if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                throw PlistError("integer beyond 64 signed bits in a property list");
            const std::int64_t signedNumber = static_cast<std::int64_t>(number);
            return CFRef<CFPropertyListRef>(CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt64Type, &signedNumber));
        }
        case Json::value_t::number_integer: {
            const std::int64_t number = value.get<std::int64_t>();
            if (number < 0) throw PlistError("negative integer in a property list");
            return CFRef<CFPropertyListRef>(CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt64Type, &number));
        }
        case Json::value_t::number_float: {
            const double number = value.get<double>();
            return CFRef<CFPropertyListRef>(CFNumberCreate(kCFAllocatorDefault, kCFNumberDoubleType, &number));
        }
        case Json::value_t::binary: {
            const auto& bytes = value.get_binary();
            return CFRef<CFPropertyListRef>(
                CFDataCreate(kCFAllocatorDefault, bytes.data(), static_cast<CFIndex>(bytes.size())));
        }
        default: throw PlistError("value without a property-list form");
    }
}

Json fromNode(CFPropertyListRef node, int depth) {
    if (depth > kMaxJsonDepth) throw PlistError("property list nested too deep");
    const CFTypeID type = CFGetTypeID(node);
    if (type == CFDictionaryGetTypeID()) {
        const auto dictionary = static_cast<CFDictionaryRef>(node);
        const CFIndex count = CFDictionaryGetCount(dictionary);
        std::vector<const void*> keys(static_cast<std::size_t>(count)), values(static_cast<std::size_t>(count));
        CFDictionaryGetKeysAndValues(dictionary, keys.data(), values.data());
        Json object = Json::object();
        for (CFIndex i = 0; i < count; ++i) {
            const auto key = static_cast<CFStringRef>(keys[static_cast<std::size_t>(i)]);
            if (!platform::macos::isType(key, CFStringGetTypeID())) throw PlistError("dictionary key that is no text");
            object[platform::macos::utf8(key).value_or("")] = fromNode(values[static_cast<std::size_t>(i)], depth + 1);
        }
        return object;
    }
    if (type == CFArrayGetTypeID()) {
        const auto array = static_cast<CFArrayRef>(node);
        Json list = Json::array();
        for (CFIndex i = 0; i < CFArrayGetCount(array); ++i) list.push_back(fromNode(CFArrayGetValueAtIndex(array, i), depth + 1));
        return list;
    }
    if (type == CFStringGetTypeID()) return platform::macos::utf8(static_cast<CFStringRef>(node)).value_or("");
    if (type == CFBooleanGetTypeID()) return CFBooleanGetValue(static_cast<CFBooleanRef>(node)) != 0;
    if (type == CFNumberGetTypeID()) {
        const auto number = static_cast<CFNumberRef>(node);
        if (CFNumberIsFloatType(number)) {
            double value = 0;
            CFNumberGetValue(number, kCFNumberDoubleType, &value);
            return value;
        }
        std::int64_t value = 0;
        CFNumberGetValue(number, kCFNumberSInt64Type, &value);
        if (value >= 0) return static_cast<std::uint64_t>(value);
        return value;
    }
    if (type == CFDataGetTypeID()) {
        const auto data = static_cast<CFDataRef>(node);
        const UInt8* bytes = CFDataGetBytePtr(data);
        Json::binary_t::container_type copy(bytes, bytes + CFDataGetLength(data));
        return Json::binary(std::move(copy));
    }
    // Seconds since 1 January 2001, as the property list stores a date.
    if (type == CFDateGetTypeID()) return static_cast<double>(CFDateGetAbsoluteTime(static_cast<CFDateRef>(node)));
    return nullptr;
}

// The property list as XML, version 1.0.
std::string xmlOf(CFPropertyListRef root) {
    CFErrorRef failure = nullptr;
    const CFRef<CFDataRef> xml(
        CFPropertyListCreateData(kCFAllocatorDefault, root, kCFPropertyListXMLFormat_v1_0, 0, &failure));
    const CFRef<CFErrorRef> error(failure);
    if (!xml) throw PlistError("property list could not be written");
    return platform::macos::bytesOf(xml.get());
}

// The property list of any format (XML or binary); with `options`
// kCFPropertyListMutableContainers its dictionaries and arrays may be changed in place.
CFRef<CFPropertyListRef> parsed(std::string_view bytes, CFOptionFlags options) {
    if (bytes.empty() || bytes.size() > UINT32_MAX) throw PlistError("not a property list");
    const CFRef<CFDataRef> data = platform::macos::cfData(bytes);
    CFErrorRef failure = nullptr;
    CFRef<CFPropertyListRef> root(CFPropertyListCreateWithData(kCFAllocatorDefault, data.get(), options, nullptr, &failure));
    const CFRef<CFErrorRef> error(failure);
    if (!root) throw PlistError("not a property list");
    return root;
}

}  // namespace

std::string plistXml(const Json& value) { return xmlOf(toNode(value).get()); }

Json parsePlist(std::string_view bytes) { return fromNode(parsed(bytes, kCFPropertyListImmutable).get(), 0); }

std::string plistWithStringList(std::string_view bytes, const std::string& key, const std::vector<std::string>& strings) {
    // Read with mutable containers, the list is set in the dictionary as read: every other member
    // keeps its Core Foundation type (a date stays a date, data stays data).
    const CFRef<CFPropertyListRef> root = parsed(bytes, kCFPropertyListMutableContainers);
    if (CFGetTypeID(root.get()) != CFDictionaryGetTypeID()) throw PlistError("not a dictionary");
    const CFRef<CFStringRef> name = text(key);
    CFRef<CFMutableArrayRef> list(CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks));
    for (const std::string& item : strings) {
        const CFRef<CFStringRef> string = text(item);
        CFArrayAppendValue(list.get(), string.get());
    }
    // The root is mutable (kCFPropertyListMutableContainers): the cast only names what it is.
    CFDictionarySetValue(static_cast<CFMutableDictionaryRef>(const_cast<void*>(root.get())), name.get(), list.get());
    return xmlOf(root.get());
}

}  // namespace vorrel::core
