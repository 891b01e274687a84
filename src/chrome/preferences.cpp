#include "chrome/preferences.hpp"

#include "chrome/chrome_component.hpp"
#include "chrome/process_detection.hpp"

namespace vorrel::chrome {

namespace {

constexpr const char* kRulePath[] = {"profile", "content_settings", "exceptions", "auto_select_certificate"};

}  // namespace

const core::Json& Preferences::rules() const {
    const core::Json* level = &document_;
    for (const char* key : kRulePath) {
        level = core::member(*level, key);
        if (level == nullptr || !level->is_object()) return noRules_;
    }
    return *level;
}

core::Json& Preferences::rules() {
    // In place: a whole document is large, and only the path to the rules may change.
    core::Json* level = &document_;
    for (const char* key : kRulePath) {
        core::Json& next = (*level)[key];
        if (!next.is_object()) next = core::Json::object();
        level = &next;
    }
    return *level;
}

Rewrite rewriteIfUnchanged(const core::Context& context, const core::Path& file, std::string_view expected,
                           const std::string& replacement) {
    core::checkReadable(replacement, kMaxPreferencesBytes, file);
    if (chromeIsRunning(context)) return Rewrite::chromeRunning;
    if (context.files().read(file, kMaxPreferencesBytes) != expected) return Rewrite::changed;
    context.files().writeAtomically(file, replacement, 0600);
    return Rewrite::written;
}

}  // namespace vorrel::chrome
