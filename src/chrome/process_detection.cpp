#include "chrome/process_detection.hpp"

#include <climits>
#include <cstring>
#include <filesystem>

#include "chrome/chrome_component.hpp"
#include "platform/text.hpp"

namespace vorrel::chrome {

namespace {

constexpr std::uint32_t kMaxArguments = 9999;
constexpr std::string_view kDataDirectorySwitch = "--user-data-dir";
constexpr std::string_view kDataDirectoryPrefix = "--user-data-dir=";

// Lexical only: symbolic links stay as they are, so the path compares as the instance gave it.
// None when a relative value cannot be placed because the current directory is unknown.
std::optional<std::string> normalisedPath(const std::string& value) {
    std::filesystem::path path(value);
    if (path.is_relative()) {
        std::error_code error;
        const auto current = std::filesystem::current_path(error);
        if (error) return std::nullopt;
        path = current / path;
    }
    std::string text = path.lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

}  // namespace

std::optional<std::vector<std::string>> parseArgumentArea(std::string_view area) {
    if (area.size() < 5) return std::nullopt;
    std::uint32_t count = 0;
    std::memcpy(&count, area.data(), sizeof count);
    if (count == 0 || count > kMaxArguments) return std::nullopt;

    const std::size_t end = area.size();
    std::size_t start = end;
    if (const auto pathEnd = area.find('\0', 4); pathEnd != std::string_view::npos) {
        if (const auto first = area.find_first_not_of('\0', pathEnd); first != std::string_view::npos) start = first;
    }

    std::vector<std::string> arguments;
    arguments.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        if (start >= end) return std::nullopt;
        const auto zero = area.find('\0', start);
        const std::size_t stop = zero == std::string_view::npos ? end : zero;
        const std::string_view argument = area.substr(start, stop - start);
        if (argument.empty() || !platform::text::isValidUtf8(argument)) return std::nullopt;
        arguments.emplace_back(argument);
        start = zero == std::string_view::npos ? end : zero + 1;
    }
    return arguments;
}

std::optional<std::vector<std::string>> processArguments(const core::Context& context, std::int32_t pid) {
    const auto area = context.os.processes.argumentArea(pid);
    if (!area) return std::nullopt;
    return parseArgumentArea(*area);
}

std::optional<std::string> dataDirectory(const core::Context& context, const std::vector<std::string>& arguments) {
    if (arguments.empty()) return std::nullopt;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string_view argument = arguments[i];
        if (argument.substr(0, kDataDirectoryPrefix.size()) == kDataDirectoryPrefix)
            return normalisedPath(std::string(argument.substr(kDataDirectoryPrefix.size())));
        if (argument == kDataDirectorySwitch && i + 1 < arguments.size()) return normalisedPath(arguments[i + 1]);
    }
    return context.chromeRoot.string();
}

bool chromeIsRunning(const core::Context& context) {
    return chromeIsRunning(context, context.os.applications.withBundleIdentifier(kChromeBundleIdentifier));
}

bool chromeIsRunning(const core::Context& context, const std::vector<platform::RunningApplication>& instances) {
    if (!context.operationRoot()) return !instances.empty();
    const std::string concerned = context.operationRoot()->string();
    for (const auto& instance : instances) {
        const auto arguments = processArguments(context, instance.pid);
        const auto directory = arguments ? dataDirectory(context, *arguments) : std::nullopt;
        // An instance that cannot be placed may be running on the data directory concerned.
        if (!directory || *directory == concerned) return true;
    }
    return false;
}

bool chromeRunning(const core::Context& context) { return chromeIsRunning(context); }

std::vector<platform::RunningApplication> chromeApplications(const core::Context& context) {
    auto instances = context.os.applications.withBundleIdentifier(kChromeBundleIdentifier);
    if (!context.operationRoot()) return instances;
    const std::string concerned = context.operationRoot()->string();
    std::vector<platform::RunningApplication> placed;
    for (const auto& instance : instances) {
        const auto arguments = processArguments(context, instance.pid);
        const auto directory = arguments ? dataDirectory(context, *arguments) : std::nullopt;
        if (directory && *directory == concerned) placed.push_back(instance);
    }
    return placed;
}

}  // namespace vorrel::chrome
