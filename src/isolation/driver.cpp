#include "isolation/driver.hpp"

#include <map>

#include "chrome/chrome_component.hpp"
#include "chrome/process_detection.hpp"
#include "chrome/profiles.hpp"
#include "chrome/restart.hpp"
#include "core/record.hpp"
#include "isolation/launchers.hpp"
#include "isolation/store_migration.hpp"
#include "panel/endpoints.hpp"

namespace vorrel::isolation {

namespace {

using core::Json;

const char* const kPendingMessage =
    "Separación pendiente. Esperamos a que se guarden las búsquedas y terminen las confirmaciones de cita. "
    "El asistente continuará automáticamente.";
const char* const kSeparatedMessage =
    "Perfiles separados. Abre cada perfil desde Aplicaciones > Vorrel Profiles. Cada certificado se cambiará "
    "reiniciando únicamente su perfil.";
const char* const kJournalName = "profile-migration-backup.json";

void save(core::Context& context, const Json& config) { core::writeObject(context.files(), config, context.configURL); }

// Only entries with string values name a folder that can move.
std::map<std::string, std::string> folderMapping(const Json& config) {
    std::map<std::string, std::string> mapping;
    const Json entries = core::objectMember(config, "mapping");
    for (const auto& [id, folder] : entries.items())
        if (folder.is_string()) mapping[id] = folder.get<std::string>();
    return mapping;
}

// Taken while the shared "Local State" still lists every profile; after the move it names only
// the profiles that stayed behind.
Json profileNames(core::Context& context, const Json& config) {
    std::map<std::string, std::string> names;
    for (const auto& profile : chrome::chromeProfiles(context)) names[profile.folder] = profile.name;
    Json result = Json::object();
    for (const auto& [id, folder] : folderMapping(config)) {
        const auto found = names.find(folder);
        result[id] = found != names.end() ? found->second : folder;
    }
    return result;
}

bool sharedChromeRuns(core::Context& context) {
    const std::string root = context.chromeRoot.string();
    for (const auto& application : context.os.applications.withBundleIdentifier(chrome::kChromeBundleIdentifier)) {
        const auto arguments = chrome::processArguments(context, application.pid);
        if (!arguments) continue;
        const auto directory = chrome::dataDirectory(context, *arguments);
        if (directory && *directory == root) return true;
    }
    return false;
}

}  // namespace

bool prepareIsolation(core::Context& context, Json& config, const std::string& token, bool interactive) {
    // A separation concerns the whole browser: every Chrome instance counts from here on.
    context.operationProfile.reset();
    context.operationRoot.reset();

    // A restart left recorded by an earlier change whose Chrome runs again is reported finished
    // before the separation asks for its own; the restart of an interrupted move must stay.
    if (config.contains("chromeRestartId") && chrome::chromeIsRunning(context) && !core::isTrue(config, "isolationMoving"))
        chrome::reopenChrome(context, config, token);

    config["chromeRestartMode"] = "migration";
    save(context, config);

    if (!chrome::prepareChromeRestart(context, config, token)) {
        if (interactive) context.os.terminal.writeLine(kPendingMessage);
        return false;
    }

    if (!config.contains("profileNames")) config["profileNames"] = profileNames(context, config);
    config["isolationMoving"] = true;
    save(context, config);

    // On failure the saved record keeps "isolationMoving", so the next run resumes from the
    // journal.
    isolateStores(context.files(), folderMapping(config), context.chromeRoot, context.isolatedRoot,
                  context.support / kJournalName, [&context] { return !chrome::chromeIsRunning(context); });

    config["isolationVersion"] = 1;
    config.erase("isolationMoving");
    save(context, config);

    finishIsolation(context, config, token);
    if (interactive) context.os.terminal.writeLine(kSeparatedMessage);
    return true;
}

void finishIsolation(core::Context& context, Json& config, const std::string& token) {
    profileLaunchers(context, config);

    // Keys are visited in ascending order (the record's objects are sorted maps). Every key
    // counts, whatever its value: launchProfile refuses the ones it cannot open.
    const Json mapping = core::objectMember(config, "mapping");
    for (const auto& entry : mapping.items())
        chrome::launchProfile(context, entry.key(), config, /*activateExisting=*/true);

    const Json localState =
        core::object(core::parseJson(context.files().read(context.chromeRoot / chrome::kLocalState)));
    const Json infoCache = core::objectMember(core::objectMember(localState, "profile"), "info_cache");
    if (!infoCache.empty() && !sharedChromeRuns(context)) {
        // Profiles remain in the shared data directory; its Chrome comes back with them. The exit
        // status of "open" says nothing reliable about Chrome itself, so it is not examined.
        context.os.children.run(context.systemPath(chrome::kOpenProgram),
                                {"-n", "-a", chrome::kChromeOpenName, "--args",
                                 "--user-data-dir=" + context.chromeRoot.string(), "--restore-last-session"});
    }

    if (const auto restartId = core::stringMember(config, "chromeRestartId"))
        panel::restartFinished(context, token, *restartId);

    config.erase("chromeRestartId");
    config.erase("chromeRestartMode");
    config.erase("chromeRestartProfile");
    save(context, config);
}

}  // namespace vorrel::isolation
