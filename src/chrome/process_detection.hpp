#pragma once
// Which Chrome instances run, and on which data directory, from their own command lines.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"

namespace vorrel::chrome {

// The argument list in a raw KERN_PROCARGS2 area; none when the area breaks any rule.
std::optional<std::vector<std::string>> parseArgumentArea(std::string_view area);
// The argument list of a process; none when it cannot be read.
std::optional<std::vector<std::string>> processArguments(const core::Context& context, std::int32_t pid);
// The data directory the arguments name (normalised, no trailing slash), `chromeRoot` when
// they name none; none for an empty list.
std::optional<std::string> dataDirectory(const core::Context& context, const std::vector<std::string>& arguments);

// True when a Chrome instance may be running on the data directory concerned (every instance
// counts while `operationRoot` is not set; one that cannot be placed always counts).
bool chromeIsRunning(const core::Context& context);
// The same, from a listing of Chrome instances already taken.
bool chromeIsRunning(const core::Context& context, const std::vector<platform::RunningApplication>& instances);
bool chromeRunning(const core::Context& context);
// The instances on the data directory concerned (instances that cannot be placed left out).
std::vector<platform::RunningApplication> chromeApplications(const core::Context& context);

}  // namespace vorrel::chrome
