#include "chrome/auto_select_rules.hpp"

#include "chrome/chrome_component.hpp"
#include "core/errors.hpp"

namespace vorrel::chrome {

core::Path preferenceURL(core::Context& context, const std::string& folder) {
    // The name is checked before any path is built from it, so that no separator or parent
    // step can lead outside the data directory.
    if (!isProfileFolder(folder)) throw core::failure("profile_error");
    const core::Path base = context.operationRoot ? *context.operationRoot : context.chromeRoot;
    const core::Path file = base / folder / kPreferences;
    platform::Files& files = context.files();
    if (files.resolveSymlinks(file) != file) throw core::failure("profile_error");
    if (!files.exists(file) || files.isDirectory(file)) throw core::failure("profile_error");
    return file;
}

core::Json preferences(const core::Context& context, core::Json object, const std::string& subject,
                       const std::string& issuer) {
    core::Json result = core::object(object);
    core::Json profile = core::objectMember(result, "profile");
    core::Json contentSettings = core::objectMember(profile, "content_settings");
    core::Json exceptions = core::objectMember(contentSettings, "exceptions");
    core::Json rules = core::objectMember(exceptions, "auto_select_certificate");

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
