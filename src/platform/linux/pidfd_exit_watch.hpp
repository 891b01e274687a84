#pragma once
// Exit watches on Linux: a pidfd per process, gathered in one epoll descriptor.

#include <memory>
#include <vector>

#include "platform/running_applications.hpp"

namespace vorrel::platform::linuxos {

// None when the kernel gives no pidfd (before Linux 5.3) or descriptors run out. A process
// that has gone already makes the watch readable at once.
std::unique_ptr<ExitWatch> watchProcessExit(const std::vector<RunningApplication>& applications);

}  // namespace vorrel::platform::linuxos
