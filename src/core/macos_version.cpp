#include "core/macos_version.hpp"

#include <charconv>

#include "core/plist.hpp"

namespace vorrel::core {

namespace {

// SystemVersion.plist is a few hundred bytes.
constexpr std::size_t kMaxSystemVersionBytes = 64 * 1024;
constexpr std::size_t kMaxComponentDigits = 4;

}  // namespace

std::optional<MacosVersion> parseMacosVersion(std::string_view text) {
    int parts[3] = {0, 0, 0};
    std::size_t count = 0;
    while (true) {
        const std::size_t dot = text.find('.');
        const std::string_view piece = text.substr(0, dot);
        if (count == 3 || piece.empty() || piece.size() > kMaxComponentDigits ||
            piece.find_first_not_of("0123456789") != std::string_view::npos)
            return std::nullopt;
        const auto [stop, error] = std::from_chars(piece.data(), piece.data() + piece.size(), parts[count]);
        if (error != std::errc() || stop != piece.data() + piece.size()) return std::nullopt;
        ++count;
        if (dot == std::string_view::npos) break;
        text.remove_prefix(dot + 1);
    }
    return MacosVersion{parts[0], parts[1], parts[2]};
}

std::optional<MacosVersion> macosVersion(platform::Files& files, const platform::Path& systemRoot) {
    try {
        const Json root = parsePlist(files.read(systemRoot / kSystemVersionFile, kMaxSystemVersionBytes));
        const Json* version = member(root, "ProductVersion");
        if (version == nullptr || !version->is_string()) return std::nullopt;
        return parseMacosVersion(version->get_ref<const std::string&>());
    } catch (const platform::FileError&) {
        return std::nullopt;
    } catch (const PlistError&) {
        return std::nullopt;
    }
}

std::string systemVersionPlist(const std::string& version) {
    return plistXml(Json{{"ProductName", "macOS"}, {"ProductVersion", version}, {"ProductUserVisibleVersion", version}});
}

}  // namespace vorrel::core
