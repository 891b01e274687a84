#pragma once
// The composition of one agent process's platform services. Each platform has one function
// that builds them (platform/macos: the real macOS services; platform/sim: the simulated Mac on
// Linux); CMake links the one that VORREL_PLATFORM names.

#include <memory>

#include "platform/platform.hpp"

namespace vorrel::platform {

// Owns the services for as long as the process runs.
class System {
public:
    virtual ~System() = default;
    virtual Services services() = 0;
};

// `home` is the user's home; `systemRoot` is where the fixed macOS paths are found ("/" on a
// Mac); `executable` is the agent's own executable file.
std::unique_ptr<System> makeSystem(const Path& home, const Path& systemRoot, const Path& executable);

}  // namespace vorrel::platform
