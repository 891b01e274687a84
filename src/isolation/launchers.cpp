#include "isolation/launchers.hpp"

#include <algorithm>
#include <cctype>

#include "core/errors.hpp"
#include "core/plist.hpp"

namespace vorrel::isolation {

namespace {

const std::string kSeparator = " \u00B7 ";
const std::string kPrefix = "Vorrel" + kSeparator;
constexpr unsigned kBundleDirectory = 0755;
constexpr unsigned kScriptMode = 0700;
constexpr unsigned kPlistMode = 0644;

// A display name becomes one file-name component on one line.
std::string sanitized(std::string name) {
    std::replace(name.begin(), name.end(), '/', '-');
    std::replace(name.begin(), name.end(), '\n', ' ');
    return name;
}

std::string launcherName(const std::string& id, const core::Json& folder, const core::Json& names) {
    std::string base;
    if (const auto name = core::stringMember(names, id)) base = *name;
    else if (folder.is_string()) base = folder.get<std::string>();
    else base = id;
    base = sanitized(base);

    // Display names are compared in the form they take in the bundle name: two names that
    // differ only by a slash and a hyphen would otherwise end up on one bundle.
    int same = 0;
    for (const auto& [other, value] : names.items())
        if (value.is_string() && sanitized(value.get<std::string>()) == base) ++same;
    if (same >= 2) base += kSeparator + (folder.is_string() ? folder.get<std::string>() : id.substr(0, 8));
    return base;
}

std::string lowerCase(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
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

void profileLaunchers(core::Context& context, const core::Json& config) {
    platform::Files& files = context.files();
    const core::Json mapping = core::objectMember(config, "mapping");
    const core::Json names = core::objectMember(config, "profileNames");
    const core::Path folder = context.home / "Applications" / "Vorrel Profiles";
    const core::Path agent = context.support / "vorrel-certificates";

    for (const auto& [id, value] : mapping.items()) {
        const std::string name = launcherName(id, value, names);
        const std::string identifier = "es.vorrel.profile." + lowerCase(id);
        const core::Path bundle = folder / (kPrefix + name + ".app");
        const core::Path contents = bundle / "Contents";
        const core::Path plist = contents / "Info.plist";

        // Something of the same name that is not this profile's launcher belongs to someone
        // else and is never overwritten.
        const bool exists = files.exists(bundle);
        if (exists) {
            const core::Json existing = core::parsePlist(files.read(plist));
            const auto owner = core::stringMember(existing, "CFBundleIdentifier");
            if (!existing.is_object() || owner != identifier) throw core::failure("migration_error");
        }

        // A new launcher is put together under a hidden name and moved into place in one
        // rename, so that a bundle of this name is always complete: a run that ends half-way
        // leaves at most the hidden folder, which the next run starts again from. (A bundle
        // without its Info.plist could never be told from a foreign one again.)
        const core::Path built = exists ? bundle : folder / ("." + kPrefix + name + ".app.partial");
        if (!exists && files.exists(built)) files.removeAll(built);
        const core::Path builtContents = built / "Contents";

        files.createDirectories(builtContents / "MacOS", kBundleDirectory);
        const std::string script =
            "#!/bin/sh\nexec " + shellQuote(agent.string()) + " open-profile " + shellQuote(id) + "\n";
        files.writeAtomically(builtContents / "MacOS" / "launch", script, kScriptMode);

        const core::Json info = {
            {"CFBundleIdentifier", identifier},
            {"CFBundleName", kPrefix + name},
            {"CFBundleExecutable", "launch"},
            {"CFBundlePackageType", "APPL"},
            {"LSUIElement", true},
        };
        files.writeAtomically(builtContents / "Info.plist", core::plistXml(info), kPlistMode);
        if (!exists) files.move(built, bundle);
    }
}

}  // namespace vorrel::isolation
