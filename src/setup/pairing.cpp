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
#include "chrome/chrome_component.hpp"
#include "chrome/profile_mapping.hpp"
#include "chrome/profiles.hpp"
#include "chrome/restart.hpp"
#include "core/ascii.hpp"
#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/messages.hpp"
#include "core/record.hpp"
#include "panel/endpoints.hpp"
#include "platform/text.hpp"
#include "setup/runtime.hpp"
#include "sync/driver.hpp"

namespace vorrel::setup {

namespace {

using core::Json;

// A record that cannot be read or parsed counts as no record at all here: pairing is how a
// broken installation is repaired.
core::Record readRecordOrEmpty(const core::Context& context) {
    try {
        return core::Record::read(context.files(), context.configURL);
    } catch (const std::exception&) {
        return core::Record();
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

// Longest label or machine name taken from the panel.
constexpr std::size_t kMaxLabelBytes = 1024;

// A name as it may reach the terminal: every control character (the start of every escape and
// cursor sequence) shown as U+FFFD instead.
std::string printable(const std::string& name) { return core::replacingControlCharacters(name, "\xEF\xBF\xBD"); }

struct RemoteProfile {
    chrome::PanelProfile pair;
    std::string machine;
};

// A Mac whose profiles live in data directories of their own: each separated profile
// (panel profile id → folder) whose folder is still there, and its name.
struct Separated {
    std::map<std::string, std::string> folders;
    std::map<std::string, std::string> names;
};

Separated separatedProfiles(const core::Context& context, const core::Record& old) {
    Separated separated;
    const std::map<std::string, std::string> names = old.profileNames();
    for (const auto& [id, folder] : old.folders()) {
        const auto name = names.find(id);
        separated.names[id] = name != names.end() ? name->second : folder;
        try {
            if (!context.files().exists(chrome::storeURL(context, id) / folder / chrome::kPreferences)) continue;
        } catch (const std::exception&) {
            continue;
        }
        separated.folders[id] = folder;
    }
    return separated;
}

// The ties of a new pairing, automatic where the names allow it and asked for otherwise. On a
// separated Mac, a separated profile the panel still lists keeps its folder and data directory
// (`separated`); the panel's other profiles are tied to the profiles of the shared data
// directory as on any Mac, and the next pass moves them into data directories of their own. A
// separated profile the panel no longer lists keeps its data on this Mac and is said so.
std::map<std::string, std::string> chooseTies(const core::Context& context, const std::vector<RemoteProfile>& remote,
                                              const Separated& separated) {
    platform::Terminal& terminal = context.os.terminal;
    std::vector<chrome::PanelProfile> pairs;
    for (const auto& profile : remote)
        if (!separated.folders.contains(profile.pair.id)) pairs.push_back(profile.pair);
    // The shared data directory is read only when a profile is tied to it.
    const std::vector<chrome::ChromeProfile> local =
        pairs.empty() ? std::vector<chrome::ChromeProfile>{} : chrome::chromeProfiles(context);
    const std::map<std::string, std::string> automatic = chrome::automaticProfileMapping(pairs, local);

    std::set<std::string> used;
    for (const auto& [id, folder] : automatic) used.insert(folder);
    if (automatic.size() == pairs.size()) terminal.writeLine(std::string(core::messages::kAllAutomaticLine));

    std::vector<RemoteProfile> ordered = remote;
    std::stable_sort(ordered.begin(), ordered.end(), [](const RemoteProfile& left, const RemoteProfile& right) {
        return chrome::finderCompare(left.pair.label, right.pair.label) < 0;
    });

    std::map<std::string, std::string> ties;
    for (const auto& profile : ordered) {
        terminal.writeLine(core::messages::remoteProfileLine(printable(profile.machine), printable(profile.pair.label)));
        if (auto kept = separated.folders.find(profile.pair.id); kept != separated.folders.end()) {
            terminal.writeLine(core::messages::automaticLine(printable(separated.names.at(profile.pair.id))));
            ties[profile.pair.id] = kept->second;
            continue;
        }
        std::string folder;
        if (auto tied = automatic.find(profile.pair.id); tied != automatic.end()) {
            folder = tied->second;
            auto shown = std::find_if(local.begin(), local.end(),
                                      [&](const chrome::ChromeProfile& entry) { return entry.folder == folder; });
            terminal.writeLine(core::messages::automaticLine(printable(shown != local.end() ? shown->name : folder)));
        } else {
            // Used profiles are left out of the list but keep their numbers, so a number always
            // means the same Chrome profile.
            for (std::size_t i = 0; i < local.size(); ++i)
                if (!used.contains(local[i].folder))
                    terminal.writeLine(std::to_string(i + 1) + ". " + printable(local[i].name));
            terminal.writeLine(std::string(core::messages::kNumberPrompt));
            const std::optional<std::string> line = terminal.readLine();
            if (!line) throw core::failure(core::ErrorCode::profileError);
            const std::optional<std::int64_t> number = strictInteger(*line);
            if (!number || *number < 1 || *number > static_cast<std::int64_t>(local.size()))
                throw core::failure(core::ErrorCode::profileError);
            folder = local[static_cast<std::size_t>(*number - 1)].folder;
            if (used.contains(folder)) throw core::failure(core::ErrorCode::profileError);
        }
        chrome::preferenceURL(context, folder);
        ties[profile.pair.id] = folder;
        used.insert(folder);
    }

    std::set<std::string> listed;
    for (const auto& profile : remote) listed.insert(profile.pair.id);
    for (const auto& [id, name] : separated.names)
        if (!listed.contains(id)) terminal.writeLine(core::messages::droppedProfileLine(printable(name)));
    return ties;
}

void pairAnew(core::Context& context) {
    platform::Terminal& terminal = context.os.terminal;
    // The ties are checked against the default data directory, whatever a failed pass before
    // left selected.
    core::OperationScope(context).clear();

    terminal.writeLine(std::string(core::messages::kTitleLine));
    terminal.writeLine(std::string(core::messages::kCodePrompt));
    const std::optional<std::string> line = terminal.readLine();
    if (!line) throw core::failure(core::ErrorCode::pairingError);
    const std::string code = platform::text::trimWhiteSpace(*line);
    if (code.empty()) throw core::failure(core::ErrorCode::pairingError);

    const Json reply = panel::enroll(context, code);
    const std::optional<std::string> token = core::stringMember(reply, "token");
    const Json* profiles = core::member(reply, "profiles");
    if (!token || !panel::isToken(*token) || profiles == nullptr || !profiles->is_array() || profiles->empty()) throw core::failure(core::ErrorCode::pairingError);
    for (const auto& profile : *profiles)
        if (!profile.is_object()) throw core::failure(core::ErrorCode::pairingError);
    // The agent's id is stored as received, whatever it is, but only when it is of a size an id has.
    const Json* agentId = core::member(reply, "id");
    if (agentId != nullptr && core::serialize(*agentId).size() > panel::kMaxIdBytes) throw core::failure(core::ErrorCode::pairingError);

    std::vector<RemoteProfile> remote;
    for (const auto& profile : *profiles) {
        const std::optional<std::string> id = core::stringMember(profile, "id");
        const std::optional<std::string> label = core::stringMember(profile, "label");
        const std::string machine = core::stringMember(profile, "machine").value_or("");
        if (!id || !label) throw core::failure(core::ErrorCode::profileError);
        if (id->size() > panel::kMaxIdBytes || label->size() > kMaxLabelBytes || machine.size() > kMaxLabelBytes)
            throw core::failure(core::ErrorCode::profileError);
        remote.push_back({{*id, *label}, machine});
    }

    // A separated Mac stays separated: its profiles keep their data directories.
    const core::Record before = readRecordOrEmpty(context);
    const Separated separated = before.separated() ? separatedProfiles(context, before) : Separated{};
    const bool separatedMac = !separated.names.empty();
    const std::map<std::string, std::string> ties = chooseTies(context, remote, separated);

    // Nothing was written so far: an aborted pairing leaves the old record as it was.
    const core::Record old = readRecordOrEmpty(context);
    core::Record::forNewPairing(old, *token, agentId != nullptr ? *agentId : Json(""), ties, separatedMac)
        .write(context.files(), context.configURL);

    installRuntime(context);
    terminal.writeLine(std::string(core::messages::kPairedLine));
    sync::sync(context, true);
}

}  // namespace

void setup(core::Context& context) {
    // The support folder holds the token: one planted as a link elsewhere is not written through.
    if (context.reachedThroughLink(context.support)) throw core::failure(core::ErrorCode::installationError);
    core::Record record = readRecordOrEmpty(context);
    const bool paired = record.token().has_value() && !record.mappedProfiles().empty();
    if (paired) {
        record.requestIsolation();
        record.write(context.files(), context.configURL);
        context.os.terminal.writeLine(std::string(core::messages::kUpdateLine));
        installRuntime(context);
        try {
            sync::sync(context, true);
            return;
        } catch (const core::AgentError& error) {
            if (error.code() != core::ErrorCode::pairingError) throw;
        }
        context.os.terminal.writeLine(std::string(core::messages::kWithdrawnLine));
    }
    pairAnew(context);
}

}  // namespace vorrel::setup
