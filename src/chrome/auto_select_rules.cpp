#include "chrome/auto_select_rules.hpp"

#include "chrome/preferences.hpp"

#include "chrome/chrome_component.hpp"
#include "core/errors.hpp"

namespace vorrel::chrome {

std::optional<core::Path> existingPreferenceURL(const core::Context& context, const std::string& folder) {
    // The name is checked before any path is built from it, so that no separator or parent
    // step can lead outside the data directory.
    if (!isProfileFolder(folder)) throw core::failure(core::ErrorCode::profileError);
    const core::Path base = context.operationRoot() ? *context.operationRoot() : context.chromeRoot;
    const core::Path file = base / folder / kPreferences;
    platform::Files& files = context.files();
    if (files.resolveSymlinks(file) != file) throw core::failure(core::ErrorCode::profileError);
    if (!files.exists(file)) return std::nullopt;
    if (files.isDirectory(file)) throw core::failure(core::ErrorCode::profileError);
    return file;
}

core::Path preferenceURL(const core::Context& context, const std::string& folder) {
    std::optional<core::Path> file = existingPreferenceURL(context, folder);
    if (!file) throw core::failure(core::ErrorCode::profileError);
    return std::move(*file);
}

core::Json preferences(const core::Context& context, core::Json object, const std::string& subject,
                       const std::string& issuer) {
    Preferences document(std::move(object));
    core::Json& rules = document.rules();
    const core::Json filter = {{"SUBJECT", {{"CN", subject}}}, {"ISSUER", {{"CN", issuer}}}};
    for (const std::string& pattern : context.originRules)
        rules[pattern] = core::Json{{"setting", {{"filters", core::Json::array({filter})}}}};
    return document.takeDocument();
}

}  // namespace vorrel::chrome
