/*
 * Finds application bundles under a system root, works out that root from a program's own path,
 * and keeps JSON-lines logs. Listing goes from the applications folder through one bundle reader,
 * which loads the property list whole and then checks it. Bundle and root lookups answer bad input
 * with an empty result, while appending to a log throws when the line can't be written in full.
 * Nothing is cached between calls, so each call sees the disk as it is then.
 */
#include "platform/sim/applications/sim_bundles.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>

#include "core/plist.hpp"

namespace vorrel::platform::sim {

namespace {

// CFBundleExecutable names a file inside Contents/MacOS, never a path elsewhere.
bool isPlainName(const std::string& name) {
    // "." and ".." hold no slash yet name folders, and an embedded NUL would cut the path short
    // once it is passed on as a C string.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

}  // namespace

// Plain reads to the end: also the files of /proc, which say they are empty and still hold text,
// read several times in a pass by the running-application stand-in.
std::optional<std::string> readWhole(const Path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    char buffer[4096];
    for (;;) {
        // A read interrupted by a signal (EINTR) matches no branch below and is simply tried
        // again. Any other error discards the text gathered so far, so callers never get half a
        // file.
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got > 0) {
            text.append(buffer, static_cast<std::size_t>(got));
        } else if (got == 0) {
            break;
        } else if (errno != EINTR) {
            ::close(fd);
            return std::nullopt;
        }
    }
    ::close(fd);
    return text;
}

std::optional<Bundle> readBundle(const Path& path) {
    const auto bytes = readWhole(path / "Contents/Info.plist");
    if (!bytes) return std::nullopt;
    core::Json info;
    try {
        info = core::parsePlist(*bytes);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    const auto identifier = core::stringMember(info, "CFBundleIdentifier");
    const auto executable = core::stringMember(info, "CFBundleExecutable");
    if (!identifier || !executable || !isPlainName(*executable)) return std::nullopt;
    Bundle bundle{path, *identifier, path / "Contents/MacOS" / *executable, std::nullopt};
    // A relative hand-over path is ignored rather than failing the bundle, which is then returned
    // with handsOverTo empty.
    if (const auto program = core::stringMember(info, kHandsOverToKey); program && Path(*program).is_absolute())
        bundle.handsOverTo = Path(*program);
    return bundle;
}

std::vector<Bundle> installedBundles(const Path& systemRoot) {
    std::vector<Bundle> bundles;
    std::error_code error;
    std::filesystem::directory_iterator entries(systemRoot / kApplicationsFolder, error);
    // A root without an applications folder gives an empty list, not an exception.
    if (error) return bundles;
    for (const auto& entry : entries) {
        if (entry.path().extension() != ".app" || !entry.is_directory(error)) continue;
        if (auto bundle = readBundle(entry.path())) bundles.push_back(std::move(*bundle));
    }
    // Directory iteration has no specified order, so sorting keeps the result stable between runs.
    std::sort(bundles.begin(), bundles.end(), [](const Bundle& a, const Bundle& b) { return a.path < b.path; });
    return bundles;
}

std::optional<Path> rootOfInstalledProgram(const Path& executable, const Path& suffix) {
    Path root = executable;
    std::vector<Path> parts(suffix.begin(), suffix.end());
    // Strips the suffix from its last part backwards: /r/usr/bin/open with usr/bin/open drops
    // open, bin and usr in turn, leaving /r.
    for (auto part = parts.rbegin(); part != parts.rend(); ++part) {
        if (root.filename() != *part) return std::nullopt;
        root = root.parent_path();
    }
    // A relative executable equal to the suffix leaves nothing over, which names no root.
    if (root.empty()) return std::nullopt;
    return root;
}

std::optional<Path> rootOfApplicationExecutable(const Path& executable) {
    const Path macos = executable.parent_path();
    const Path contents = macos.parent_path();
    const Path bundle = contents.parent_path();
    const Path applications = bundle.parent_path();
    // For /r/Applications/A.app/Contents/MacOS/E the result is /r; the executable's own name is
    // not checked.
    if (macos.filename() != "MacOS" || contents.filename() != "Contents" || bundle.extension() != ".app" ||
        applications.filename() != kApplicationsFolder)
        return std::nullopt;
    return applications.parent_path();
}

void appendJsonLine(const Path& log, const core::Json& line) {
    std::error_code error;
    // An error here is not reported by itself: if the folder is still missing, the open below
    // fails and throws.
    std::filesystem::create_directories(log.parent_path(), error);
    // Logs take whatever the programs were given: invalid UTF-8 is replaced, not refused.
    const std::string bytes = line.dump(-1, ' ', false, core::Json::error_handler_t::replace) + "\n";
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) throw FileError("append", log, errno);
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    // Saved before close, which may overwrite errno.
    const int writeError = errno;
    ::close(fd);
    if (written != static_cast<ssize_t>(bytes.size())) throw FileError("append", log, writeError);
}

std::vector<core::Json> readJsonLines(const Path& log) {
    std::vector<core::Json> lines;
    std::ifstream in(log, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        try {
            lines.push_back(core::parseJson(line));
        } catch (const std::exception&) {
            // A line cut short by a writer that died mid-way is skipped.
        }
    }
    return lines;
}

}  // namespace vorrel::platform::sim
