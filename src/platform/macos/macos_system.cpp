// The composition of the real macOS services.

#include <CoreFoundation/CoreFoundation.h>

#include <algorithm>
#include <thread>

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

    // Waits on the descriptor itself, so that its turn is seen at once, in slices that let the
    // run loop serve the application list's notifications at least every `kRunLoopSlice`.
    bool sleepUntilReadable(int descriptor, std::chrono::milliseconds duration) override {
        const TimePoint end = now() + duration;
        bool readable = false;
        while (true) {
            CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, false);
            if (readable) return true;
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - now());
            if (left.count() <= 0) return false;
            readable = posix::SteadyClock::sleepUntilReadable(descriptor, std::min(left, kRunLoopSlice));
        }
    }

private:
    static constexpr std::chrono::milliseconds kRunLoopSlice{10};
};

class MacSystem : public System {
public:
    // The folders of every change are walked from the home, opened once.
    explicit MacSystem(const Path& home) : files_(home) {}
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

// On a Mac the paths are the system's own: the system root ("/") and the executable need no
// stand-in.
std::unique_ptr<System> makeSystem(const Path& home, const Path&, const Path&) { return std::make_unique<MacSystem>(home); }

}  // namespace vorrel::platform
