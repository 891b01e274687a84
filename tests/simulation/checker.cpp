#include "checker.hpp"

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "chrome/chrome_component.hpp"
#include "core/context.hpp"
#include "core/record.hpp"
#include "flow_fixture.hpp"
#include "panel_model.hpp"
#include "person.hpp"
#include "platform/posix/posix_files.hpp"
#include "testing/pki.hpp"
#include "testing/temp_dir.hpp"

namespace vorrel::simulation {

namespace fs = std::filesystem;

namespace {

const char* const kJournal = "profile-migration-backup.json";

bool contains(const std::vector<std::string>& values, const std::string& value) {
    return std::find(values.begin(), values.end(), value) != values.end();
}

std::optional<Json> parsedFile(const Path& file, std::string& error) {
    try {
        return core::parseJson(testing::readFile(file));
    } catch (const std::exception& failure) {
        error = failure.what();
        return std::nullopt;
    }
}

// The rule the agent writes for a certificate: its subject and issuer names.
bool ruleNames(const Json& rule, const Issued& certificate) {
    const Json* filters = rule.is_object() && rule.contains("setting") && rule["setting"].is_object()
                              ? &rule["setting"]["filters"]
                              : nullptr;
    if (!filters || !filters->is_array()) return false;
    for (const Json& filter : *filters)
        if (filter.is_object() && filter.value("SUBJECT", Json::object()).value("CN", "") == certificate.subjectCN &&
            filter.value("ISSUER", Json::object()).value("CN", "") == certificate.issuerCN)
            return true;
    return false;
}

}  // namespace

std::vector<Violation> Checker::chromeReopened(const std::vector<Path>& before, const std::vector<Path>& now) const {
    std::vector<Violation> found;
    for (const Path& directory : before)
        if (std::find(now.begin(), now.end(), directory) == now.end())
            found.push_back({1, "Chrome was open on " + directory.string() + " and is left closed"});
    return found;
}

std::string Checker::folderOf(const std::string& profileId) const {
    for (const PanelProfile& profile : PanelModel::profiles())
        if (profile.id == profileId) return profile.folder;
    return "";
}

std::string Checker::standing(const std::string& profileId, const std::string& certificateId) const {
    const Issued* certificate = panel_.issued(certificateId);
    if (!certificate) return "the panel never issued " + certificateId;
    if (!contains(flow_.keychainFingerprints(), certificate->fingerprint)) return certificateId + " is not in the keychain";
    const auto directory = person_.dataDirectoryOf(folderOf(profileId));
    if (!directory) return "its Chrome profile is gone";
    std::string error;
    const auto preferences = parsedFile(*directory / folderOf(profileId) / chrome::kPreferences, error);
    if (!preferences) return "its Preferences do not parse: " + error;
    const Json rules = Person::gatewayRulesOf(*preferences);
    for (const std::string& pattern : core::kGatewayOriginRules)
        if (!rules.contains(pattern) || !ruleNames(rules[pattern], *certificate))
            return "no rule for " + certificateId + " on " + pattern;
    return "";
}

void Checker::person(std::vector<Violation>& found) const {
    for (const PersonProfile& profile : person_.profiles()) {
        const auto directory = person_.dataDirectoryOf(profile.folder);
        if (!directory) {
            found.push_back({2, "the profile " + profile.folder + " is gone"});
            continue;
        }
        const Path folder = *directory / profile.folder;
        if (*directory != flow_.chromeRoot() && fs::exists(flow_.chromeRoot() / profile.folder))
            found.push_back({2, profile.folder + " is both separated and left in the shared data directory"});
        if (!fs::exists(folder / "Bookmarks") || testing::readFile(folder / "Bookmarks") != profile.data)
            found.push_back({2, profile.folder + ": its data file is lost or changed"});
        std::string error;
        const auto preferences = parsedFile(folder / chrome::kPreferences, error);
        if (!preferences) {
            found.push_back({2, profile.folder + ": Preferences do not parse: " + error});
            continue;
        }
        const Json settings = Person::withoutGatewayRules(*preferences);
        if (settings != profile.settings) {
            const Json patch = Json::diff(profile.settings, settings);
            found.push_back({2, profile.folder + ": the person's settings changed: " + core::serialize(patch).substr(0, 400)});
        }
    }
    const auto keychain = flow_.keychainFingerprints();
    for (const std::string& own : person_.ownCertificates())
        if (!contains(keychain, own)) found.push_back({2, "the person's certificate " + own.substr(0, 12) + " is gone"});
    std::string error;
    const auto state = parsedFile(flow_.chromeRoot() / chrome::kLocalState, error);
    if (!state)
        found.push_back({2, "the shared Local State does not parse: " + error});
    else if (state->value(Person::localStateKey(), Json()) != person_.localStateValue())
        found.push_back({2, "the person's key of Local State changed"});
}

void Checker::installed(std::vector<Violation>& found) const {
    // The claim is the last report of a profile the panel still assigns that certificate: once
    // the panel has moved on (a renewal, a release), the agent's next pass answers for it.
    for (const auto& [profileId, certificate] : panel_.assigned()) {
        const auto report = panel_.lastReport(profileId);
        if (!report || report->state != "installed" || report->certificateId != certificate.id) continue;
        if (const std::string problem = standing(profileId, certificate.id); !problem.empty())
            found.push_back({3, folderOf(profileId) + " reported installed with " + certificate.id + ", but " + problem});
    }
}

void Checker::released(std::vector<Violation>& found) const {
    const auto keychain = flow_.keychainFingerprints();
    for (const std::string& fingerprint : panel_.confirmedReleases())
        if (contains(keychain, fingerprint))
            found.push_back({4, "a released certificate " + fingerprint.substr(0, 12) + " is still in the keychain"});
    // Where nothing is assigned or waits for its release, the gateway rules are the person's.
    for (const PersonProfile& profile : person_.profiles()) {
        std::string tiedId;
        for (const PanelProfile& tied : PanelModel::profiles())
            if (tied.folder == profile.folder) tiedId = tied.id;
        if (!tiedId.empty() && (panel_.assigned().count(tiedId) || panel_.pendingReleases().count(tiedId))) continue;
        const auto directory = person_.dataDirectoryOf(profile.folder);
        if (!directory) continue;
        std::string error;
        const auto preferences = parsedFile(*directory / profile.folder / chrome::kPreferences, error);
        if (!preferences) continue;
        if (Person::gatewayRulesOf(*preferences) != profile.ownGatewayRules)
            found.push_back({4, profile.folder + ": the gateway rules are not the person's own: " +
                                    core::serialize(Person::gatewayRulesOf(*preferences)).substr(0, 300)});
    }
}

std::vector<Violation> Checker::records() const {
    std::vector<Violation> found;
    std::string error;
    if (fs::exists(flow_.configURL())) {
        const auto record = parsedFile(flow_.configURL(), error);
        if (!record || !record->is_object()) found.push_back({5, "the record does not parse: " + error});
    }
    if (fs::exists(flow_.support() / kJournal) && !parsedFile(flow_.support() / kJournal, error))
        found.push_back({5, "the separation's journal does not parse: " + error});
    return found;
}

std::vector<Violation> Checker::atRest() const {
    std::vector<Violation> found = records();
    if (!found.empty()) return found;
    person(found);
    installed(found);
    released(found);
    const Json record = flow_.record();
    if (record.value("isolationVersion", 0) != 0 && !record.value("isolationMoving", false))
        for (const PanelProfile& profile : PanelModel::profiles())
            if (!fs::exists(flow_.isolatedRoot() / profile.id / profile.folder / chrome::kPreferences))
                found.push_back({5, "the record says separated but " + profile.folder + " is not in its own data directory"});
    if (record.value("isolationVersion", 0) == 0 && fs::exists(flow_.support() / kJournal) &&
        !record.value("isolationMoving", false))
        found.push_back({5, "a separation journal is left behind on a Mac the record calls shared"});
    return found;
}

std::vector<Violation> Checker::converged() const {
    std::vector<Violation> found;
    for (const auto& [profileId, certificate] : panel_.assigned()) {
        const auto report = panel_.lastReport(profileId);
        if (!report || report->state != "installed" || report->certificateId != certificate.id)
            found.push_back({6, folderOf(profileId) + ": " + certificate.id + " is not reported installed (last: " +
                                    (report ? report->state + " " + report->detailCode + " " + report->certificateId : "none") +
                                    ")"});
        else if (const std::string problem = standing(profileId, certificate.id); !problem.empty())
            found.push_back({6, folderOf(profileId) + ": " + problem});
    }
    for (const auto& [profileId, certificates] : panel_.pendingReleases())
        for (const Issued& certificate : certificates)
            found.push_back({6, folderOf(profileId) + ": the release of " + certificate.id + " is not confirmed"});
    // The record agrees with the keychain (a release cut short may leave it behind until the
    // next pass repeats it, so this holds once the Mac is still).
    const Json record = flow_.record();
    const auto keychain = flow_.keychainFingerprints();
    if (record.contains("installed") && record["installed"].is_object())
        for (const auto& [profileId, certificateId] : record["installed"].items()) {
            const Issued* certificate = certificateId.is_string() ? panel_.issued(certificateId.get<std::string>()) : nullptr;
            if (certificate && !contains(keychain, certificate->fingerprint))
                found.push_back({6, "the record has " + certificate->id + " installed in " + folderOf(profileId) +
                                        " but the keychain does not hold it"});
            auto now = panel_.assigned().find(profileId);
            if (certificate && (now == panel_.assigned().end() || now->second.id != certificate->id))
                found.push_back({6, "the record still has " + certificate->id + " installed in " + folderOf(profileId) +
                                        ", which the panel no longer assigns there"});
        }
    // What the keychain holds then: the person's certificates and those assigned, nothing left over.
    for (const std::string& fingerprint : keychain) {
        if (person_.ownCertificates().count(fingerprint)) continue;
        bool assigned = false;
        for (const auto& [profileId, certificate] : panel_.assigned()) assigned = assigned || certificate.fingerprint == fingerprint;
        if (assigned) continue;
        std::string name = fingerprint.substr(0, 12);
        for (const auto& [id, certificate] : panel_.issuedCertificates())
            if (certificate.fingerprint == fingerprint) name = id;
        found.push_back({6, "the keychain still holds " + name + ", which nothing assigns"});
    }
    return found;
}

std::string Checker::fingerprintOfMac(flows::FlowMac& flow) {
    std::ostringstream all;
    for (const auto& entry : fs::recursive_directory_iterator(flow.home())) {
        if (entry.is_symlink()) {
            all << "link " << entry.path().string() << " " << fs::read_symlink(entry.path()).string() << "\n";
        } else if (entry.is_regular_file()) {
            all << "file " << entry.path().string() << " " << testing::sha256Hex(testing::readFile(entry.path())) << "\n";
        } else if (entry.is_directory()) {
            all << "dir " << entry.path().string() << "\n";
        }
    }
    for (const std::string& fingerprint : flow.keychainFingerprints()) all << "identity " << fingerprint << "\n";
    return all.str();
}

}  // namespace vorrel::simulation
