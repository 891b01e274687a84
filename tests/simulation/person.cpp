#include "person.hpp"

#include <algorithm>
#include <filesystem>

#include "chrome/chrome_component.hpp"
#include "core/context.hpp"
#include "flow_fixture.hpp"
#include "panel_model.hpp"
#include "platform/posix/posix_files.hpp"
#include "platform/sim/keychain/sim_keychain.hpp"
#include "testing/temp_dir.hpp"

namespace vorrel::simulation {

namespace fs = std::filesystem;

namespace {

const char* const kOwnRulePattern = "https://intranet.example:443,*";
const char* const kPersonKey = "vorrel_sim_person";

Json ownRule(const std::string& subject) {
    return Json{{"setting", {{"filters", Json::array({{{"SUBJECT", {{"CN", subject}}}, {"ISSUER", {{"CN", "Person CA"}}}}})}}}};
}

std::string flagValue(const std::vector<std::string>& arguments, const std::string& flag) {
    for (const std::string& argument : arguments)
        if (argument.starts_with(flag)) return argument.substr(flag.size());
    return "";
}

}  // namespace

Person::Person(flows::FlowMac& flow) : flow_(flow) {
    const std::vector<std::pair<std::string, std::string>> initial = {
        {"Default", "Persona"}, {"Profile 1", "Trabajo"}, {"Profile 2", "Casa"}, {"Profile 3", "Viajes"}};
    std::vector<flows::ChromeProfile> chrome;
    for (const auto& [folder, name] : initial) {
        Json preferences = core::parseJson(flows::FlowMac::fixturePreferences());
        Json& rules = preferences["profile"]["content_settings"]["exceptions"]["auto_select_certificate"];
        rules[kOwnRulePattern] = ownRule("INTRANET " + name);
        preferences[kPersonKey] = {{"edits", 0}};
        PersonProfile profile{folder, name, "{\"roots\":\"" + name + "\"}", Json(), Json::object()};
        // The person chose a certificate for the gateways themselves in "Profile 1".
        if (folder == "Profile 1")
            for (const std::string& pattern : core::kGatewayOriginRules) {
                rules[pattern] = ownRule("PERSONA PROPIA");
                profile.ownGatewayRules[pattern] = rules[pattern];
            }
        profile.settings = withoutGatewayRules(preferences);
        chrome.push_back({folder, name, preferences});
        profiles_.push_back(profile);
    }
    flow_.addChromeProfiles(chrome);
    for (const PersonProfile& profile : profiles_)
        testing::writeFile(flow_.chromeRoot() / profile.folder / "Bookmarks", profile.data);
    localState_ = {{"theme", "dark"}};
    writeLocalState(flow_.chromeRoot(), [&](Json& state) { state[kPersonKey] = localState_; });
}

const PersonProfile* Person::profile(const std::string& folder) const {
    for (const PersonProfile& profile : profiles_)
        if (profile.folder == folder) return &profile;
    return nullptr;
}

Json Person::gatewayRulesOf(const Json& preferences) {
    Json rules = Json::object();
    const Json* all = &preferences;
    for (const char* key : {"profile", "content_settings", "exceptions", "auto_select_certificate"}) {
        if (!all->is_object() || !all->contains(key)) return rules;
        all = &all->at(key);
    }
    for (const std::string& pattern : core::kGatewayOriginRules)
        if (all->is_object() && all->contains(pattern)) rules[pattern] = all->at(pattern);
    return rules;
}

Json Person::withoutGatewayRules(Json preferences) {
    if (!preferences.is_object() || !preferences.contains("profile")) return preferences;
    Json& profile = preferences["profile"];
    if (!profile.is_object() || !profile.contains("content_settings")) return preferences;
    Json& settings = profile["content_settings"];
    if (!settings.is_object() || !settings.contains("exceptions")) return preferences;
    Json& exceptions = settings["exceptions"];
    if (!exceptions.is_object() || !exceptions.contains("auto_select_certificate")) return preferences;
    Json& rules = exceptions["auto_select_certificate"];
    if (!rules.is_object()) return preferences;
    for (const std::string& pattern : core::kGatewayOriginRules) rules.erase(pattern);
    return preferences;
}

std::optional<Path> Person::dataDirectoryOf(const std::string& folder) const {
    for (const PanelProfile& tied : PanelModel::profiles()) {
        const Path separated = flow_.isolatedRoot() / tied.id;
        if (fs::exists(separated / folder / "Preferences")) return separated;
    }
    if (fs::exists(flow_.chromeRoot() / folder / "Preferences")) return flow_.chromeRoot();
    return std::nullopt;
}

std::vector<Path> Person::runningDataDirectories() {
    std::vector<Path> directories;
    for (const auto& arguments : flow_.chromeCommandLines()) {
        const std::string directory = flagValue(arguments, "--user-data-dir=");
        directories.push_back(directory.empty() ? flow_.chromeRoot() : Path(directory));
    }
    return directories;
}

bool Person::chromeRunsOn(const Path& dataDirectory) {
    const auto running = runningDataDirectories();
    return std::find(running.begin(), running.end(), dataDirectory) != running.end();
}

void Person::writeLocalState(const Path& dataDirectory, const std::function<void(Json&)>& change) {
    const Path file = dataDirectory / chrome::kLocalState;
    Json state = fs::exists(file) ? core::parseJson(testing::readFile(file)) : Json::object();
    change(state);
    testing::writeFile(file, core::serialize(state));
}

bool Person::apply(const Step& step) {
    switch (step.kind) {
        case Kind::chromeQuit: {
            const auto running = flow_.chromeInstances();
            if (running.empty()) return false;
            flow_.quitChrome(running[static_cast<std::size_t>(step.a) % running.size()]);
            return true;
        }
        case Kind::chromeStart:
            if (chromeRunsOn(flow_.chromeRoot())) return false;  // the Dock brings it forward
            flow_.startChrome();
            return true;
        case Kind::chromeStartSeparated: {
            const auto& tied = PanelModel::profiles()[static_cast<std::size_t>(step.a) % PanelModel::profiles().size()];
            if (!fs::exists(flow_.isolatedRoot() / tied.id) || chromeRunsOn(flow_.isolatedRoot() / tied.id)) return false;
            flow_.run({"open-profile", tied.id});
            flow_.endProcess();
            return true;
        }
        case Kind::profileAdded: {
            if (chromeRunsOn(flow_.chromeRoot())) return false;
            const std::string folder = "Profile " + std::to_string(4 + counter_);
            const std::string name = "Nuevo " + std::to_string(++counter_);
            Json preferences = core::parseJson(flows::FlowMac::fixturePreferences());
            preferences[kPersonKey] = {{"edits", 0}};
            fs::create_directories(flow_.chromeRoot() / folder);
            testing::writeFile(flow_.chromeRoot() / folder / "Preferences", core::serialize(preferences));
            PersonProfile profile{folder, name, "{\"roots\":\"" + name + "\"}", withoutGatewayRules(preferences),
                                  Json::object()};
            testing::writeFile(flow_.chromeRoot() / folder / "Bookmarks", profile.data);
            writeLocalState(flow_.chromeRoot(), [&](Json& state) {
                state["profile"]["info_cache"][folder] = {{"name", name}, {"is_using_default_name", false}};
                state["profile"]["profiles_order"].push_back(folder);
            });
            profiles_.push_back(profile);
            return true;
        }
        case Kind::profileRenamed: {
            PersonProfile& profile = profiles_[static_cast<std::size_t>(step.a) % profiles_.size()];
            const auto directory = dataDirectoryOf(profile.folder);
            if (!directory || chromeRunsOn(*directory) || !fs::exists(*directory / chrome::kLocalState)) return false;
            profile.name += " bis";
            writeLocalState(*directory, [&](Json& state) {
                state["profile"]["info_cache"][profile.folder]["name"] = profile.name;
            });
            return true;
        }
        case Kind::preferencesEdited: {
            PersonProfile& profile = profiles_[static_cast<std::size_t>(step.a) % profiles_.size()];
            const auto directory = dataDirectoryOf(profile.folder);
            if (!directory || chromeRunsOn(*directory)) return false;
            const Path file = *directory / profile.folder / "Preferences";
            Json preferences = core::parseJson(testing::readFile(file));
            const int edits = preferences[kPersonKey].value("edits", 0) + 1;
            preferences[kPersonKey]["edits"] = edits;
            preferences["browser"]["sim_window_" + std::to_string(edits)] = true;
            testing::writeFile(file, core::serialize(preferences));
            profile.settings[kPersonKey]["edits"] = edits;
            profile.settings["browser"]["sim_window_" + std::to_string(edits)] = true;
            return true;
        }
        case Kind::ownCertificate: {
            if (!authority_) authority_ = std::make_unique<testing::TestAuthority>("Person CA");
            const auto identity = authority_->issueClient("PERSONA " + std::to_string(ownCertificates_.size() + 1));
            platform::posix::PosixFiles files;
            platform::sim::SimKeychain keychain(files, flow_.home());
            platform::ImportedItems added;
            if (keychain.importPkcs12(testing::pkcs12(identity, "own"), "own", platform::Access{}, added) != 0) return false;
            ownCertificates_.insert(identity.fingerprint);
            return true;
        }
        default:
            return false;
    }
}

}  // namespace vorrel::simulation
