// The composition of the real macOS services.

#include <CoreFoundation/CoreFoundation.h>

#include <thread>

#include "platform/macos/cf_ref.hpp"
#include "platform/macos/code_signing.hpp"
#include "platform/macos/keychain.hpp"
#include "platform/macos/running_applications.hpp"
#include "platform/macos/sysctl_process_table.hpp"
#include "platform/posix/posix_files.hpp"
#include "platform/posix/posix_system.hpp"
#include "platform/system.hpp"

namespace vorrel::platform {

namespace {

// Waits let the run loop run, so that the running-application list keeps up with Chrome
// quitting and starting while the agent polls for it.
class RunLoopClock : public posix::SteadyClock {
public:
    void sleep(std::chrono::milliseconds duration) override {
        const TimePoint end = now() + duration;
        while (now() < end) {
            const auto left = std::chrono::duration<double>(end - now()).count();
            // With no source to wait on the run loop returns at once; the thread then sleeps.
            if (CFRunLoopRunInMode(kCFRunLoopDefaultMode, left, false) == kCFRunLoopRunFinished)
                std::this_thread::sleep_until(end);
        }
    }

    // The descriptor is a source of the run loop for the wait, so that the loop keeps serving
    // notifications until it turns readable.
    bool sleepUntilReadable(int descriptor, std::chrono::milliseconds duration) override {
        bool readable = false;
        CFFileDescriptorContext context{0, &readable, nullptr, nullptr, nullptr};
        const macos::CFRef<CFFileDescriptorRef> watched(
            CFFileDescriptorCreate(kCFAllocatorDefault, descriptor, false, &markReadable, &context));
        if (!watched) return posix::SteadyClock::sleepUntilReadable(descriptor, duration);
        const macos::CFRef<CFRunLoopSourceRef> source(CFFileDescriptorCreateRunLoopSource(kCFAllocatorDefault, watched.get(), 0));
        if (!source) return posix::SteadyClock::sleepUntilReadable(descriptor, duration);
        CFFileDescriptorEnableCallBacks(watched.get(), kCFFileDescriptorReadCallBack);
        CFRunLoopAddSource(CFRunLoopGetCurrent(), source.get(), kCFRunLoopDefaultMode);
        const TimePoint end = now() + duration;
        while (!readable && now() < end) {
            const auto left = std::chrono::duration<double>(end - now()).count();
            CFRunLoopRunInMode(kCFRunLoopDefaultMode, left, true);
        }
        CFRunLoopRemoveSource(CFRunLoopGetCurrent(), source.get(), kCFRunLoopDefaultMode);
        CFFileDescriptorInvalidate(watched.get());
        // What the exit set off (the application list's own notifications) comes in before the
        // caller looks.
        if (readable) CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, false);
        return readable;
    }

private:
    static void markReadable(CFFileDescriptorRef, CFOptionFlags, void* info) { *static_cast<bool*>(info) = true; }
};

class MacSystem : public System {
public:
    Services services() override {
        return Services{files_, children_, processes_, applications_, keychain_, codeSigning_, terminal_, clock_};
    }

private:
    posix::PosixFiles files_;
    posix::SpawnedProcess children_;
    macos::SysctlProcessTable processes_;
    macos::MacRunningApplications applications_;
    macos::MacKeychain keychain_;
    macos::MacCodeSigning codeSigning_;
    posix::StandardTerminal terminal_;
    RunLoopClock clock_;
};

}  // namespace

// On a Mac the paths are the system's own: the home, the system root ("/") and the executable
// need no stand-in.
std::unique_ptr<System> makeSystem(const Path&, const Path&, const Path&) { return std::make_unique<MacSystem>(); }

}  // namespace vorrel::platform
