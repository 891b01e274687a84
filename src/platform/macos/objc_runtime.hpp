#pragma once
// Objective-C classes reached from C++ through the runtime: no Objective-C compiler and no
// Foundation or AppKit headers are needed. Each message is sent through objc_msgSend cast to the
// method's exact C type (receiver, selector, then the arguments), as the calling convention
// requires; a variadic or mismatched cast is undefined behaviour, on arm64 in particular.

#include <dlfcn.h>
#include <objc/message.h>
#include <objc/runtime.h>

namespace vorrel::platform::macos::objc {

using NSUInteger = unsigned long;

// `[receiver selector:arguments...]` for a method of type R(A...).
template <class R, class... A>
R send(id receiver, const char* selector, A... arguments) {
    using Method = R (*)(id, SEL, A...);
    return reinterpret_cast<Method>(&objc_msgSend)(receiver, sel_registerName(selector), arguments...);
}

// The class object named `name`, as a receiver; nil when no loaded image defines it.
inline id classNamed(const char* name) { return reinterpret_cast<id>(objc_getClass(name)); }

// A toll-free bridged Core Foundation object as an Objective-C receiver (CFStringRef is an
// NSString, CFArrayRef an NSArray).
inline id bridged(const void* object) { return reinterpret_cast<id>(const_cast<void*>(object)); }

// Loads a framework the first time one of its classes is needed, so that a run that needs
// none does not pay for loading it. It stays loaded: its classes are registered for good.
inline bool loadFramework(const char* path) { return dlopen(path, RTLD_LAZY | RTLD_LOCAL) != nullptr; }

inline constexpr const char* kFoundation = "/System/Library/Frameworks/Foundation.framework/Foundation";
inline constexpr const char* kAppKit = "/System/Library/Frameworks/AppKit.framework/AppKit";

// Objects the called methods autorelease live until the pool drains, at the end of the scope.
// Needs Foundation loaded.
class AutoreleasePool {
public:
    AutoreleasePool() {
        const id type = classNamed("NSAutoreleasePool");
        if (type != nil) pool_ = send<id>(send<id>(type, "alloc"), "init");
    }
    ~AutoreleasePool() {
        if (pool_ != nil) send<void>(pool_, "drain");
    }
    AutoreleasePool(const AutoreleasePool&) = delete;
    AutoreleasePool& operator=(const AutoreleasePool&) = delete;

private:
    id pool_ = nil;
};

}  // namespace vorrel::platform::macos::objc
