#pragma once
// The process entry: chooses the command, serialises agents of one user through the run lock,
// runs the command and turns a failure into one Spanish line and an exit status.

#include <functional>
#include <string>
#include <vector>

#include "core/context.hpp"

namespace vorrel::core {

// What each command runs. main() wires the real parts; tests may wire their own.
struct Commands {
    std::function<void(Context&)> setup;
    std::function<void(Context&, bool interactive)> sync;
    std::function<void(Context&)> selfTest;
    std::function<void(Context&, const std::string& pid, const std::string& directory)> processRootTest;
    std::function<void(Context&, const std::string& profileId)> openProfile;
    std::function<void(Context&)> openProfiles;
};

// `arguments` is the whole command line, the program path first. Returns the exit status.
int run(Context& context, const std::vector<std::string>& arguments, const Commands& commands);

}  // namespace vorrel::core
