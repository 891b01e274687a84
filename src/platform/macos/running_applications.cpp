#include "platform/macos/running_applications.hpp"

#include <CoreFoundation/CoreFoundation.h>
#include <sys/event.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>

#include "platform/macos/cf_ref.hpp"
#include "platform/macos/objc_runtime.hpp"

namespace vorrel::platform::macos {

namespace {

using objc::NSUInteger;
using objc::send;

// NSApplicationActivateAllWindows.
constexpr NSUInteger kActivateAllWindows = 1u << 0;

id runningApplicationClass() {
    if (!objc::loadFramework(objc::kAppKit)) return nil;
    return objc::classNamed("NSRunningApplication");
}

// The instance of one process id, or nil when it is gone. Objects it returns are autoreleased.
id applicationOf(std::int32_t pid) {
    const id type = runningApplicationClass();
    if (type == nil) return nil;
    return send<id>(type, "runningApplicationWithProcessIdentifier:", static_cast<pid_t>(pid));
}

// The application list follows the session through notifications delivered on the run loop:
// let pending ones in before each look, without waiting.
void takeInNotifications() { CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, true); }

// The kqueue is readable while an exit event is pending in it. A process that has gone already
// cannot be registered (ESRCH): a user event, triggered at once, stands for it.
class KqueueExitWatch : public ExitWatch {
public:
    KqueueExitWatch() : queue_(::kqueue()) {}
    KqueueExitWatch(const KqueueExitWatch&) = delete;
    KqueueExitWatch& operator=(const KqueueExitWatch&) = delete;
    ~KqueueExitWatch() override {
        if (queue_ >= 0) ::close(queue_);
    }
    int descriptor() const override { return queue_; }
    // False when the process cannot be watched for another reason than having gone.
    bool watch(pid_t pid) {
        struct kevent change {};
        EV_SET(&change, static_cast<uintptr_t>(pid), EVFILT_PROC, EV_ADD | EV_ONESHOT, NOTE_EXIT, 0, nullptr);
        if (::kevent(queue_, &change, 1, nullptr, 0, nullptr) == 0) return true;
        return errno == ESRCH && markGone();
    }

private:
    bool markGone() {
        struct kevent change {};
        EV_SET(&change, 1, EVFILT_USER, EV_ADD, NOTE_TRIGGER, 0, nullptr);
        return ::kevent(queue_, &change, 1, nullptr, 0, nullptr) == 0;
    }
    int queue_;
};

}  // namespace

std::vector<RunningApplication> MacRunningApplications::withBundleIdentifier(const std::string& bundleIdentifier) {
    std::vector<RunningApplication> found;
    const id type = runningApplicationClass();
    const CFRef<CFStringRef> identifier = cfString(bundleIdentifier);
    if (type == nil || !identifier) return found;
    takeInNotifications();
    objc::AutoreleasePool pool;
    const id list = send<id>(type, "runningApplicationsWithBundleIdentifier:", objc::bridged(identifier.get()));
    if (list == nil) return found;
    const NSUInteger count = send<NSUInteger>(list, "count");
    for (NSUInteger i = 0; i < count; ++i) {
        const id application = send<id>(list, "objectAtIndex:", i);
        if (application == nil || send<BOOL>(application, "isTerminated")) continue;
        found.push_back({static_cast<std::int32_t>(send<pid_t>(application, "processIdentifier"))});
    }
    return found;
}

void MacRunningApplications::terminate(const RunningApplication& application) {
    objc::AutoreleasePool pool;
    if (const id instance = applicationOf(application.pid); instance != nil) (void)send<BOOL>(instance, "terminate");
}

void MacRunningApplications::activate(const RunningApplication& application) {
    objc::AutoreleasePool pool;
    if (const id instance = applicationOf(application.pid); instance != nil)
        (void)send<BOOL>(instance, "activateWithOptions:", kActivateAllWindows);
}

std::unique_ptr<ExitWatch> MacRunningApplications::watchExit(const std::vector<RunningApplication>& applications) {
    auto watch = std::make_unique<KqueueExitWatch>();
    if (watch->descriptor() < 0) return nullptr;
    for (const RunningApplication& application : applications)
        if (!watch->watch(static_cast<pid_t>(application.pid))) return nullptr;
    return watch;
}

}  // namespace vorrel::platform::macos
