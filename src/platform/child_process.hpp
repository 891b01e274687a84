#pragma once
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/files.hpp"

namespace vorrel::platform {

class LaunchError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Runs a program with an argument list (no shell), standard input, output and error on the
// null device, and waits for it.
class ChildProcess {
public:
    virtual ~ChildProcess() = default;
    // The exit status. Fails with LaunchError when the program cannot be started.
    [[nodiscard]] virtual int run(const Path& program, const std::vector<std::string>& arguments) = 0;
};

}  // namespace vorrel::platform
