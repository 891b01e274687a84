#include "chrome/restart.hpp"

#include "chrome/chrome_component.hpp"
#include "chrome/process_detection.hpp"
#include "core/errors.hpp"
#include "core/record.hpp"
#include "core/uuid.hpp"
#include "panel/endpoints.hpp"

namespace vorrel::chrome {

namespace {

using core::Json;

const char* const kRestartId = "chromeRestartId";
const char* const kRestartProfile = "chromeRestartProfile";

void save(core::Context& context, const Json& config) { core::writeObject(context.files(), config, context.configURL); }

void forgetRestart(Json& config) {
    if (!config.is_object()) return;
    config.erase(kRestartId);
    config.erase(kRestartProfile);
}

// Runs /usr/bin/open; a program that cannot be started is a launch failure passed up as it is.
void openChrome(core::Context& context, const std::vector<std::string>& arguments) {
    if (context.os.children.run(context.systemPath(kOpenProgram), arguments) != 0) throw core::failure("reopen_error");
}

// Every running instance counts here, whatever the operation scope.
std::optional<platform::RunningApplication> findInstanceOn(core::Context& context, const std::string& directory) {
    for (const auto& instance : context.os.applications.withBundleIdentifier(kChromeBundleIdentifier)) {
        const auto arguments = processArguments(context, instance.pid);
        if (arguments && dataDirectory(context, *arguments) == directory) return instance;
    }
    return std::nullopt;
}

// Polls through the Clock until `done` holds; false when it still does not once `limit` has passed.
template <typename Condition>
bool waitFor(core::Context& context, std::chrono::milliseconds limit, Condition done) {
    const auto deadline = context.os.clock.now() + limit;
    while (!done()) {
        if (context.os.clock.now() >= deadline) return false;
        context.os.clock.sleep(context.limits.poll);
    }
    return true;
}

}  // namespace

core::Path storeURL(core::Context& context, const std::string& profileId) {
    if (!core::isUuid(profileId)) throw core::failure("profile_error");
    const core::Path directory = context.isolatedRoot / profileId;
    if (context.files().resolveSymlinks(directory).string() != directory.string()) throw core::failure("profile_error");
    return directory;
}

void useProfile(core::Context& context, const std::optional<std::string>& profileId) {
    // The root is worked out first, so that a refused id leaves the scope as it was rather than
    // half changed.
    std::optional<core::Path> root;
    if (profileId) root = storeURL(context, *profileId);
    context.operationProfile = profileId;
    context.operationRoot = root;
}

bool prepareChromeRestart(core::Context& context, Json& config, const std::string& token) {
    if (!chromeIsRunning(context)) return true;

    const std::string scope = core::stringMember(config, "chromeRestartMode").value_or("mac");
    const auto restartId = panel::requestRestart(context, token, context.operationProfile, scope);
    if (!restartId) return false;
    panel::restartClosing(context, token, *restartId);

    if (!config.is_object()) config = Json::object();
    config[kRestartId] = *restartId;
    if (context.operationProfile) config[kRestartProfile] = *context.operationProfile;
    save(context, config);

    for (const auto& instance : chromeApplications(context)) context.os.applications.terminate(instance);
    if (waitFor(context, context.limits.quitDeadline, [&] { return !chromeIsRunning(context); })) return true;

    try {
        panel::restartCancel(context, token, *restartId);
    } catch (const std::exception&) {
        // The panel closes a restart it hears nothing more of; the local state is what matters.
    }
    forgetRestart(config);
    save(context, config);
    return false;
}

void reopenChrome(core::Context& context, Json& config, const std::string& token) {
    const auto restartId = core::stringMember(config, kRestartId);
    if (!restartId) return;
    if (core::isInteger(config, "isolationVersion", 1)) {
        const auto profile = core::stringMember(config, kRestartProfile);
        if (!profile || !context.operationProfile || *profile != *context.operationProfile)
            throw core::failure("reopen_error");
    }

    if (!chromeIsRunning(context) && context.operationProfile)
        launchProfile(context, *context.operationProfile, config, true);
    if (!chromeIsRunning(context)) {
        openChrome(context, {"-a", kChromeOpenName, "--args", "--restore-last-session"});
        if (!waitFor(context, context.limits.reopenDeadline, [&] { return chromeIsRunning(context); }))
            throw core::failure("reopen_error");
    }

    panel::restartFinished(context, token, *restartId);
    forgetRestart(config);
    save(context, config);
}

void launchProfile(core::Context& context, const std::string& profileId, const Json& config, bool activateExisting) {
    const core::Path directory = storeURL(context, profileId);
    const auto folder = core::stringMember(core::objectMember(config, "mapping"), profileId);
    if (!folder || !core::isInteger(config, "isolationVersion", 1)) throw core::failure("profile_error");

    if (const auto open = findInstanceOn(context, directory.string())) {
        if (activateExisting) context.os.applications.activate(*open);
        return;
    }
    openChrome(context, {"-n", "-a", kChromeOpenName, "--args", "--user-data-dir=" + directory.string(),
                         "--profile-directory=" + *folder, "--restore-last-session"});
    if (!waitFor(context, context.limits.launchDeadline, [&] { return findInstanceOn(context, directory.string()).has_value(); }))
        throw core::failure("reopen_error");
}

}  // namespace vorrel::chrome
