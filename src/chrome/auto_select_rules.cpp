#include "chrome/auto_select_rules.hpp"

#include "chrome/chrome_component.hpp"
#include "core/errors.hpp"

namespace vorrel::chrome {

std::optional<core::Path> existingPreferenceURL(core::Context& context, const std::string& folder) {
    // The name is checked before any path is built from it, so that no separator or parent
    // step can lead outside the data directory.
    if (!isProfileFolder(folder)) throw core::failure(core::ErrorCode::profileError);
    const core::Path base = context.operationRoot ? *context.operationRoot : context.chromeRoot;
    const core::Path file = base / folder / kPreferences;
    platform::Files& files = context.files();
    if (files.resolveSymlinks(file) != file) throw core::failure(core::ErrorCode::profileError);
    if (!files.exists(file)) return std::nullopt;
    if (files.isDirectory(file)) throw core::failure(core::ErrorCode::profileError);
    return file;
}

core::Path preferenceURL(core::Context& context, const std::string& folder) {
    std::optional<core::Path> file = existingPreferenceURL(context, folder);
    if (!file) throw core::failure(core::ErrorCode::profileError);
    return std::move(*file);
}

namespace {

// The member taken out of `parent` when it is an object, an empty object otherwise. Every member
// taken is put back, so the large parts of a Preferences document move instead of being copied.
core::Json takeObject(core::Json& parent, const std::string& key) {
    const auto found = parent.find(key);
    if (found == parent.end() || !found->is_object()) return core::Json::object();
    return std::move(*found);
}

}  // namespace

core::Json preferences(const core::Context& context, core::Json object, const std::string& subject,
                       const std::string& issuer) {
    core::Json result = core::object(std::move(object));
    core::Json profile = takeObject(result, "profile");
    core::Json contentSettings = takeObject(profile, "content_settings");
    core::Json exceptions = takeObject(contentSettings, "exceptions");
    core::Json rules = takeObject(exceptions, "auto_select_certificate");

    const core::Json filter = {{"SUBJECT", {{"CN", subject}}}, {"ISSUER", {{"CN", issuer}}}};
    for (const std::string& pattern : context.originRules)
        rules[pattern] = core::Json{{"setting", {{"filters", core::Json::array({filter})}}}};

    exceptions["auto_select_certificate"] = std::move(rules);
    contentSettings["exceptions"] = std::move(exceptions);
    profile["content_settings"] = std::move(contentSettings);
    result["profile"] = std::move(profile);
    return result;
}

}  // namespace vorrel::chrome
