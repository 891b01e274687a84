#include "isolation/launchers.hpp"

#include <algorithm>
#include <set>

#include "core/ascii.hpp"
#include "core/errors.hpp"
#include "core/plist.hpp"
#include "core/record.hpp"
#include "platform/text.hpp"

namespace vorrel::isolation {

namespace {

const std::string kSeparator = " \u00B7 ";
const std::string kPrefix = "Vorrel" + kSeparator;
constexpr unsigned kBundleDirectory = 0755;
constexpr unsigned kScriptMode = 0700;
constexpr unsigned kPlistMode = 0644;

// The longest name one file-name component may have on a macOS file system, in bytes.
constexpr std::size_t kMaxComponent = 255;
const std::string kBundleExtension = ".app";

// A display name becomes one file-name component on one line, without control characters (a
// property list cannot hold most of them, and a name in Finder should not).
std::string sanitized(std::string name) {
    std::replace(name.begin(), name.end(), '/', '-');
    return core::replacingControlCharacters(name, " ");
}

// At most `limit` bytes, cut before a character rather than inside one.
std::string truncated(const std::string& text, std::size_t limit) {
    if (text.size() <= limit) return text;
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

// The room a launcher name has once the bundle's prefix and extension are around it.
std::size_t nameRoom() { return kMaxComponent - kPrefix.size() - kBundleExtension.size(); }

std::string launcherName(const std::string& id, const std::optional<std::string>& folder,
                         const std::map<std::string, std::string>& names) {
    std::string base;
    if (const auto name = names.find(id); name != names.end()) base = name->second;
    else if (folder) base = *folder;
    else base = id;
    base = truncated(sanitized(base), nameRoom());

    // Display names are compared in the form they take in the bundle name, and as a Mac volume
    // compares file names: two names that differ only by a slash and a hyphen, only past the
    // length a name may have, only in letter case or only in how an accent is written would
    // otherwise end up on one bundle.
    const std::string key = platform::text::volumeNameKey(base);
    int same = 0;
    for (const auto& [other, name] : names)
        if (platform::text::volumeNameKey(truncated(sanitized(name), nameRoom())) == key) ++same;
    if (same >= 2) {
        const std::string suffix = kSeparator + (folder ? sanitized(*folder) : id.substr(0, 8));
        base = truncated(base, nameRoom() - std::min(suffix.size(), nameRoom())) + suffix;
        base = truncated(base, nameRoom());
    }
    return base;
}


}  // namespace

std::string shellQuote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'') quoted += "'\\''";
        else quoted += c;
    }
    quoted += "'";
    return quoted;
}

std::vector<LauncherPlan> launcherPlans(const core::Context& context, const core::Record& record) {
    const std::map<std::string, std::string> names = record.profileNames();
    const core::Path folder = launcherFolder(context);
    std::vector<LauncherPlan> plans;
    for (const std::string& id : record.mappedProfiles()) {
        const std::string name = launcherName(id, record.folderOf(id), names);
        plans.push_back({id, kPrefix + name, folder / (kPrefix + name + kBundleExtension),
                         "es.vorrel.profile." + core::lowerCaseAscii(id)});
    }
    return plans;
}

core::Path launcherFolder(const core::Context& context) { return context.home / "Applications" / "Vorrel Profiles"; }

bool isOwnLauncher(platform::Files& files, const LauncherPlan& plan) {
    if (!files.exists(plan.bundle)) return true;
    const core::Json existing = core::parsePlist(files.read(plan.bundle / "Contents" / "Info.plist"));
    return existing.is_object() && core::stringMember(existing, "CFBundleIdentifier") == plan.identifier;
}

void checkLaunchers(const core::Context& context, const core::Record& record) {
    if (context.reachedThroughLink(launcherFolder(context))) throw core::failure(core::ErrorCode::migrationError);
    std::set<std::string> bundles;
    for (const LauncherPlan& plan : launcherPlans(context, record)) {
        // Two launchers on one bundle of a Mac volume: the second would be refused as foreign.
        if (!bundles.insert(platform::text::volumeNameKey(plan.bundle.filename().string())).second)
            throw core::failure(core::ErrorCode::migrationError);
        if (!isOwnLauncher(context.files(), plan)) throw core::failure(core::ErrorCode::migrationError);
    }
}

void profileLaunchers(const core::Context& context, const core::Record& record) {
    platform::Files& files = context.files();
    const core::Path folder = launcherFolder(context);
    const core::Path agent = context.support / "vorrel-certificates";
    // A folder planted as a link elsewhere is not written through.
    if (context.reachedThroughLink(folder)) throw core::failure(core::ErrorCode::migrationError);

    for (const LauncherPlan& plan : launcherPlans(context, record)) {
        // Something of the same name that is not this profile's launcher belongs to someone
        // else and is never overwritten.
        const bool exists = files.exists(plan.bundle);
        if (exists && !isOwnLauncher(files, plan)) throw core::failure(core::ErrorCode::migrationError);

        // A new launcher is put together under a hidden name and moved into place in one
        // rename, so that a bundle of this name is always complete: a run that ends half-way
        // leaves at most the hidden folder, which the next run starts again from. (A bundle
        // without its Info.plist could never be told from a foreign one again.) The hidden
        // name is the identifier's, which is short whatever the display name is.
        const core::Path built = exists ? plan.bundle : folder / ("." + plan.identifier + ".partial");
        if (!exists && files.exists(built)) files.removeAll(built);
        const core::Path builtContents = built / "Contents";

        files.createDirectories(builtContents / "MacOS", kBundleDirectory);
        const std::string script =
            "#!/bin/sh\nexec " + shellQuote(agent.string()) + " open-profile " + shellQuote(plan.id) + "\n";
        files.writeAtomically(builtContents / "MacOS" / "launch", script, kScriptMode);

        const core::Json info = {
            {"CFBundleIdentifier", plan.identifier},
            {"CFBundleName", plan.bundleName},
            {"CFBundleExecutable", "launch"},
            {"CFBundlePackageType", "APPL"},
            {"LSUIElement", true},
        };
        files.writeAtomically(builtContents / "Info.plist", core::plistXml(info), kPlistMode);
        if (!exists) files.move(built, plan.bundle);
    }
}

}  // namespace vorrel::isolation
