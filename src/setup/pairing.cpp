#include "setup/pairing.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "chrome/auto_select_rules.hpp"
#include "chrome/profile_mapping.hpp"
#include "chrome/profiles.hpp"
#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/record.hpp"
#include "panel/endpoints.hpp"
#include "platform/text.hpp"
#include "setup/runtime.hpp"
#include "sync/driver.hpp"

namespace vorrel::setup {

namespace {

using core::Json;

inline constexpr const char* kUpdateLine = "Vorrel · Actualizar asistente; se conservan los perfiles y la vinculación";
inline constexpr const char* kWithdrawnLine =
    "La vinculación anterior ya no está activa. Genera un código nuevo en el panel.";
inline constexpr const char* kTitleLine = "Vorrel · Vincular certificados de este Mac";
inline constexpr const char* kCodePrompt = "Código de vinculación del panel remoto:";
inline constexpr const char* kAllAutomaticLine = "\nTodos los perfiles reconocidos automáticamente:";
inline constexpr const char* kRemotePrefix = "\nPerfil remoto: ";
inline constexpr const char* kAutomaticPrefix = "Vinculado automáticamente a Chrome: ";
inline constexpr const char* kNumberPrompt = "Número del perfil de Chrome correspondiente (solo se configura una vez):";
inline constexpr const char* kPairedLine =
    "Asistente vinculado. Consulta los cambios cada minuto; coordina el cierre y la reapertura de Chrome "
    "conservando las búsquedas.";

// Keys a new pairing carries over from the old record, with the value each gets otherwise.
const std::vector<std::pair<std::string, Json>>& keptKeys() {
    static const std::vector<std::pair<std::string, Json>> kKept = {
        {"ownedCertificates", Json::array()},     {"previousRules", Json::object()},
        {"previousOriginRules", Json::object()},  {"chromeAuthorizations", Json::object()},
        {"authorizationNeedsAttention", Json::array()}, {"profileFingerprints", Json::object()},
    };
    return kKept;
}

// A record that cannot be read or parsed counts as no record at all here: pairing is how a
// broken installation is repaired.
Json readRecordOrEmpty(core::Context& context) {
    try {
        return core::readObject(context.files(), context.configURL);
    } catch (const std::exception&) {
        return Json::object();
    }
}

// The whole line as a decimal integer: an optional sign, then ASCII digits only. Spaces, an
// empty line and numbers outside the 64-bit range are no integer.
std::optional<std::int64_t> strictInteger(const std::string& line) {
    std::size_t start = 0;
    bool negative = false;
    if (!line.empty() && (line[0] == '+' || line[0] == '-')) {
        negative = line[0] == '-';
        start = 1;
    }
    if (start == line.size()) return std::nullopt;
    for (std::size_t i = start; i < line.size(); ++i)
        if (line[i] < '0' || line[i] > '9') return std::nullopt;
    // Parsed with its sign so that the most negative value is still in range.
    const std::string digits = (negative ? "-" : "") + line.substr(start);
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

struct RemoteProfile {
    chrome::PanelProfile pair;
    std::string machine;
};

// The ties of a new pairing, automatic where the names allow it and asked for otherwise.
std::map<std::string, std::string> chooseTies(core::Context& context, const std::vector<RemoteProfile>& remote) {
    platform::Terminal& terminal = context.os.terminal;
    const std::vector<chrome::ChromeProfile> local = chrome::chromeProfiles(context);

    std::vector<chrome::PanelProfile> pairs;
    for (const auto& profile : remote) pairs.push_back(profile.pair);
    const std::map<std::string, std::string> automatic = chrome::automaticProfileMapping(pairs, local);

    std::set<std::string> used;
    for (const auto& [id, folder] : automatic) used.insert(folder);
    if (automatic.size() == remote.size()) terminal.writeLine(kAllAutomaticLine);

    std::vector<RemoteProfile> ordered = remote;
    std::stable_sort(ordered.begin(), ordered.end(), [](const RemoteProfile& left, const RemoteProfile& right) {
        return chrome::finderCompare(left.pair.label, right.pair.label) < 0;
    });

    std::map<std::string, std::string> ties;
    for (const auto& profile : ordered) {
        terminal.writeLine(kRemotePrefix + profile.machine + " · " + profile.pair.label);
        std::string folder;
        if (auto tied = automatic.find(profile.pair.id); tied != automatic.end()) {
            folder = tied->second;
            auto shown = std::find_if(local.begin(), local.end(),
                                      [&](const chrome::ChromeProfile& entry) { return entry.folder == folder; });
            terminal.writeLine(kAutomaticPrefix + (shown != local.end() ? shown->name : folder));
        } else {
            // Used profiles are left out of the list but keep their numbers, so a number always
            // means the same Chrome profile.
            for (std::size_t i = 0; i < local.size(); ++i)
                if (!used.contains(local[i].folder)) terminal.writeLine(std::to_string(i + 1) + ". " + local[i].name);
            terminal.writeLine(kNumberPrompt);
            const std::optional<std::string> line = terminal.readLine();
            if (!line) throw core::failure("profile_error");
            const std::optional<std::int64_t> number = strictInteger(*line);
            if (!number || *number < 1 || *number > static_cast<std::int64_t>(local.size()))
                throw core::failure("profile_error");
            folder = local[static_cast<std::size_t>(*number - 1)].folder;
            if (used.contains(folder)) throw core::failure("profile_error");
        }
        chrome::preferenceURL(context, folder);
        ties[profile.pair.id] = folder;
        used.insert(folder);
    }
    return ties;
}

void pairAnew(core::Context& context) {
    platform::Terminal& terminal = context.os.terminal;
    // The ties are checked against the default data directory, whatever a failed pass before
    // left selected.
    context.operationProfile.reset();
    context.operationRoot.reset();

    terminal.writeLine(kTitleLine);
    terminal.writeLine(kCodePrompt);
    const std::optional<std::string> line = terminal.readLine();
    if (!line) throw core::failure("pairing_error");
    const std::string code = platform::text::trimWhiteSpace(*line);
    if (code.empty()) throw core::failure("pairing_error");

    const Json reply = panel::enroll(context, code);
    const std::optional<std::string> token = core::stringMember(reply, "token");
    const Json* profiles = core::member(reply, "profiles");
    if (!token || profiles == nullptr || !profiles->is_array() || profiles->empty()) throw core::failure("pairing_error");
    for (const auto& profile : *profiles)
        if (!profile.is_object()) throw core::failure("pairing_error");

    std::vector<RemoteProfile> remote;
    for (const auto& profile : *profiles) {
        const std::optional<std::string> id = core::stringMember(profile, "id");
        const std::optional<std::string> label = core::stringMember(profile, "label");
        if (!id || !label) throw core::failure("profile_error");
        remote.push_back({{*id, *label}, core::stringMember(profile, "machine").value_or("")});
    }

    const std::map<std::string, std::string> ties = chooseTies(context, remote);

    // Nothing was written so far: an aborted pairing leaves the old record as it was.
    const Json old = readRecordOrEmpty(context);
    Json fresh = Json::object();
    fresh["isolationRequested"] = true;
    fresh["token"] = *token;
    const Json* agentId = core::member(reply, "id");
    fresh["agentId"] = agentId != nullptr ? *agentId : Json("");
    fresh["mapping"] = Json::object();
    for (const auto& [id, folder] : ties) fresh["mapping"][id] = folder;
    fresh["installed"] = Json::object();
    for (const auto& [key, initial] : keptKeys()) {
        const Json* kept = core::member(old, key);
        fresh[key] = kept != nullptr ? *kept : initial;
    }
    core::writeObject(context.files(), fresh, context.configURL);

    installRuntime(context);
    terminal.writeLine(kPairedLine);
    sync::sync(context, true);
}

}  // namespace

void setup(core::Context& context) {
    Json record = readRecordOrEmpty(context);
    const bool paired = core::stringMember(record, "token").has_value() && !core::objectMember(record, "mapping").empty();
    if (paired) {
        record["isolationRequested"] = true;
        core::writeObject(context.files(), record, context.configURL);
        context.os.terminal.writeLine(kUpdateLine);
        installRuntime(context);
        try {
            sync::sync(context, true);
            return;
        } catch (const core::AgentError& error) {
            if (error.code() != "pairing_error") throw;
        }
        context.os.terminal.writeLine(kWithdrawnLine);
    }
    pairAnew(context);
}

}  // namespace vorrel::setup
