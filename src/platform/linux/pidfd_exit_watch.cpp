#include "platform/linux/pidfd_exit_watch.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace vorrel::platform::linuxos {

namespace {

class Descriptors {
public:
    Descriptors() = default;
    Descriptors(const Descriptors&) = delete;
    Descriptors& operator=(const Descriptors&) = delete;
    ~Descriptors() {
        for (const int descriptor : held_) ::close(descriptor);
    }
    int keep(int descriptor) {
        if (descriptor >= 0) held_.push_back(descriptor);
        return descriptor;
    }

private:
    std::vector<int> held_;
};

// The epoll descriptor is readable while any descriptor in it is: a pidfd once its process has
// exited, the "gone already" eventfd from the start.
class EpollExitWatch : public ExitWatch {
public:
    int descriptor() const override { return epoll_; }
    bool add(int descriptor) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = descriptor;
        return ::epoll_ctl(epoll_, EPOLL_CTL_ADD, descriptor, &event) == 0;
    }
    Descriptors descriptors;
    int epoll_ = descriptors.keep(::epoll_create1(EPOLL_CLOEXEC));
};

int openPidfd(std::int32_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

}  // namespace

std::unique_ptr<ExitWatch> watchProcessExit(const std::vector<RunningApplication>& applications) {
    auto watch = std::make_unique<EpollExitWatch>();
    if (watch->epoll_ < 0) return nullptr;
    bool goneAlready = false;
    for (const RunningApplication& application : applications) {
        const int pidfd = watch->descriptors.keep(openPidfd(application.pid));
        if (pidfd < 0) {
            if (errno != ESRCH) return nullptr;
            goneAlready = true;
            continue;
        }
        if (!watch->add(pidfd)) return nullptr;
    }
    if (goneAlready) {
        const int gone = watch->descriptors.keep(::eventfd(1, EFD_CLOEXEC));
        if (gone < 0 || !watch->add(gone)) return nullptr;
    }
    return watch;
}

}  // namespace vorrel::platform::linuxos
