#pragma once
// Core Foundation references owned in C++: one holder per reference that the "Create" or "Copy"
// rule gives the caller, released exactly once.

#include <CoreFoundation/CFBase.h>
#include <CoreFoundation/CFData.h>
#include <CoreFoundation/CFString.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vorrel::platform::macos {

// Move-only: a copy would release the reference twice.
template <class T>
class CFRef {
public:
    CFRef() = default;
    // Takes over a reference the caller owns (a Create or Copy result); null is allowed.
    explicit CFRef(T reference) : reference_(reference) {}
    // Retains a reference the caller does not own (a Get result or an element of a collection).
    static CFRef retained(T reference) {
        if (reference != nullptr) CFRetain(reference);
        return CFRef(reference);
    }
    ~CFRef() { reset(); }
    CFRef(CFRef&& other) noexcept : reference_(std::exchange(other.reference_, nullptr)) {}
    CFRef& operator=(CFRef&& other) noexcept {
        if (this != &other) {
            reset();
            reference_ = std::exchange(other.reference_, nullptr);
        }
        return *this;
    }
    CFRef(const CFRef&) = delete;
    CFRef& operator=(const CFRef&) = delete;

    T get() const { return reference_; }
    explicit operator bool() const { return reference_ != nullptr; }
    // For the functions that hand a new reference out through a pointer: the old one is
    // released first.
    T* out() {
        reset();
        return &reference_;
    }
    void reset() {
        if (reference_ != nullptr) CFRelease(reference_);
        reference_ = nullptr;
    }

private:
    T reference_ = nullptr;
};

// A CFString of UTF-8 text; empty when the bytes are not UTF-8.
inline CFRef<CFStringRef> cfString(std::string_view text) {
    return CFRef<CFStringRef>(CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(text.data()),
                                                      static_cast<CFIndex>(text.size()), kCFStringEncodingUTF8, false));
}

// The UTF-8 bytes of a CFString; none when it has no UTF-8 form.
inline std::optional<std::string> utf8(CFStringRef text) {
    if (text == nullptr) return std::nullopt;
    const CFRange all = CFRangeMake(0, CFStringGetLength(text));
    CFIndex length = 0;
    if (CFStringGetBytes(text, all, kCFStringEncodingUTF8, 0, false, nullptr, 0, &length) != all.length) return std::nullopt;
    std::string bytes(static_cast<std::size_t>(length), '\0');
    CFStringGetBytes(text, all, kCFStringEncodingUTF8, 0, false, reinterpret_cast<UInt8*>(bytes.data()), length, &length);
    bytes.resize(static_cast<std::size_t>(length));
    return bytes;
}

inline CFRef<CFDataRef> cfData(std::string_view bytes) {
    return CFRef<CFDataRef>(
        CFDataCreate(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(bytes.data()), static_cast<CFIndex>(bytes.size())));
}

inline std::string bytesOf(CFDataRef data) {
    if (data == nullptr) return {};
    return std::string(reinterpret_cast<const char*>(CFDataGetBytePtr(data)), static_cast<std::size_t>(CFDataGetLength(data)));
}

// True when `value` is a Core Foundation object of the type `typeID` names.
inline bool isType(CFTypeRef value, CFTypeID typeID) { return value != nullptr && CFGetTypeID(value) == typeID; }

}  // namespace vorrel::platform::macos
