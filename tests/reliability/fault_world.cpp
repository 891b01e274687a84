#include "fault_world.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "chrome/chrome_component.hpp"
#include "testing/pki.hpp"
#include "testing/temp_dir.hpp"

namespace vorrel::reliability {

std::string testName(std::size_t index, const std::string& name) {
    std::string written = std::to_string(index) + "_";
    for (char c : name) written += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return written;
}

namespace fs = std::filesystem;

const char* modeName(FaultMode mode) {
    switch (mode) {
        case FaultMode::none: return "none";
        case FaultMode::once: return "error once";
        case FaultMode::fromThenOn: return "error from k on";
        case FaultMode::crash: return "process death";
    }
    return "?";
}

FaultPoints::Outcome FaultPoints::at(const std::string& what) {
    ++count_;
    log.push_back(what);
    if (mode_ == FaultMode::none) return Outcome::proceed;
    const bool hit = mode_ == FaultMode::fromThenOn ? count_ >= target_ : count_ == target_;
    if (!hit) return Outcome::proceed;
    return mode_ == FaultMode::crash ? Outcome::crash : Outcome::fail;
}

std::optional<int> CountingKeychain::fault(const std::string& what) {
    switch (points_.at("keychain " + what)) {
        case FaultPoints::Outcome::proceed: return std::nullopt;
        case FaultPoints::Outcome::fail: return platform::kStatusIO;
        case FaultPoints::Outcome::crash: throw platform::fake::SimulatedCrash{};
    }
    return std::nullopt;
}

int CountingKeychain::importPkcs12(std::string_view pkcs12, std::string_view passphrase,
                                   const platform::Access& access, platform::ImportedItems& added) {
    added = {};
    if (auto status = fault("import")) return *status;
    const std::vector<std::string> before = fingerprintsIn(inner_);
    const int status = inner_.importPkcs12(pkcs12, passphrase, access, added);
    for (const std::string& fingerprint : fingerprintsIn(inner_))
        if (std::find(before.begin(), before.end(), fingerprint) == before.end()) imported_.insert(fingerprint);
    return status;
}

int CountingKeychain::deleteCertificate(const platform::CertificateRef& certificate) {
    if (auto status = fault("delete " + certificate.id)) return *status;
    return inner_.deleteCertificate(certificate);
}

int CountingKeychain::deleteKey(const platform::KeyRef& key) {
    if (auto status = fault("delete key " + key.id)) return *status;
    return inner_.deleteKey(key);
}

int CountingKeychain::addCertificate(const platform::CertificateRef& certificate) {
    if (auto status = fault("add " + certificate.id)) return *status;
    return inner_.addCertificate(certificate);
}

std::optional<int> CountingKeychain::setAccessWithPassword(const platform::KeyRef& key, const platform::Access& access,
                                                           std::uint32_t length, const char* password) {
    if (auto status = fault("access " + key.id)) return *status;
    return inner_.setAccessWithPassword(key, access, length, password);
}

std::vector<std::string> fingerprintsIn(platform::Keychain& keychain) {
    std::vector<platform::IdentityRef> identities;
    std::vector<std::string> fingerprints;
    if (keychain.copyIdentities(identities) != platform::kStatusSuccess) return fingerprints;
    for (const auto& identity : identities) {
        platform::CertificateRef certificate;
        if (keychain.copyCertificate(identity, certificate) != platform::kStatusSuccess) continue;
        fingerprints.push_back(testing::sha256Hex(keychain.certificateData(certificate)));
    }
    return fingerprints;
}

std::optional<std::string> Snapshot::bytes(const std::string& path) const {
    auto found = entries.find(path);
    if (found == entries.end() || !found->second.starts_with("file ")) return std::nullopt;
    return found->second.substr(found->second.find(' ', 5) + 1);
}

std::string Snapshot::diff(const Snapshot& other) const {
    std::ostringstream out;
    for (const auto& [path, entry] : entries) {
        auto found = other.entries.find(path);
        if (found == other.entries.end()) out << "  only here: " << path << "\n";
        else if (found->second != entry) {
            out << "  differs:   " << path << "\n";
            // The record is small and says most about a difference.
            if (path.ends_with("config.json")) out << "    here:  " << entry << "\n    there: " << found->second << "\n";
        }
    }
    for (const auto& [path, entry] : other.entries)
        if (!entries.contains(path)) out << "  missing:   " << path << "\n";
    if (keychain != other.keychain) out << "  keychain differs\n";
    return out.str();
}

void writeText(const Path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    testing::writeFile(path, bytes);
}

World::World(const Path& rootPath)
    : root(rootPath), home(rootPath / "home"), systemRoot(rootPath / "system"), temporary(rootPath / "tmp"),
      executable(rootPath / "bin" / "vorrel-certificates") {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(root)) fs::remove_all(entry.path(), error);
    fs::create_directories(home);
    fs::create_directories(systemRoot);
    fs::create_directories(temporary);

    keychain_ = std::make_unique<CountingKeychain>(store, points, imported);
    files.onMutation = [this](const std::string& what) {
        switch (points.at("file " + what)) {
            case FaultPoints::Outcome::proceed: return;
            case FaultPoints::Outcome::fail: throw platform::FileError("injected failure: " + what);
            case FaultPoints::Outcome::crash: throw platform::fake::SimulatedCrash{};
        }
    };
    // "open" starts a Chrome instance with the arguments after "--args", as it would on a Mac;
    // launchctl accepts everything.
    children.handler = [this](const Path& program, const std::vector<std::string>& arguments) {
        if (program.filename() != "open") return 0;
        auto rest = std::find(arguments.begin(), arguments.end(), "--args");
        startChrome(rest != arguments.end() ? std::vector<std::string>(rest + 1, arguments.end()) : std::vector<std::string>{});
        return 0;
    };
    applications.onQuit = [this](std::int32_t pid) { rewriteLocalState(pid, true); };
}

std::int32_t World::startChrome(const std::vector<std::string>& arguments, std::optional<std::int32_t> pid) {
    std::vector<std::string> chrome{(systemRoot / "Applications/Google Chrome.app/Contents/MacOS/Google Chrome").string()};
    chrome.insert(chrome.end(), arguments.begin(), arguments.end());
    const std::int32_t started = pid ? *pid : nextPid_++;
    processes.setArguments(started, chrome);
    chromeArguments_[started] = arguments;
    rewriteLocalState(started, false);
    applications.running.push_back({started, chrome::kChromeBundleIdentifier});
    return started;
}

void World::rewriteLocalState(std::int32_t pid, bool quit) {
    if (!chromeRewritesLocalState) return;
    const std::vector<std::string>& arguments = chromeArguments_[pid];
    Path directory = chromeRoot();
    std::optional<std::string> shown;
    for (const std::string& argument : arguments) {
        if (argument.starts_with("--user-data-dir=")) directory = argument.substr(16);
        if (argument.starts_with("--profile-directory=")) shown = argument.substr(20);
    }
    const Path path = directory / chrome::kLocalState;
    if (!fs::exists(path)) return;
    Json state;
    try {
        state = core::parseJson(testing::readFile(path));
    } catch (const std::exception&) {
        return;
    }
    if (!state.is_object()) return;
    state["user_experience_metrics"]["stability"]["exited_cleanly"] = quit;
    if (quit) {
        Json& profile = state["profile"];
        if (!shown) shown = profile.contains("last_used") && profile["last_used"].is_string() ? profile["last_used"].get<std::string>() : "Default";
        profile["last_used"] = *shown;
        profile["last_active_profiles"] = Json::array({*shown});
        state["was"]["restarted"] = false;
    }
    writeText(path, core::serialize(state));
}

World::~World() = default;

Path World::support() const { return home / core::kSupportFolder; }
Path World::configURL() const { return support() / "config.json"; }
Path World::chromeRoot() const { return home / core::kChromeFolder; }
Path World::isolatedRoot() const { return support() / "Chrome Profiles"; }

core::Context& World::newProcess() {
    process_.reset();
    terminal = std::make_unique<platform::fake::ScriptedTerminal>(terminalInput);
    // A new process finds the keychain's dialogs allowed again.
    store.setUserInteractionAllowed(true);
    platform::Services services{files, children, processes, applications, *keychain_, codeSigning, *terminal, clock};
    process_ = std::make_unique<core::Context>(services, panel, home, systemRoot, executable, temporary, 501);
    process_->limits.requestTimeout = std::chrono::seconds(5);
    process_->limits.requestWait = std::chrono::seconds(6);
    return *process_;
}

Snapshot snapshotOf(const Path& root, platform::fake::MemoryKeychain& store) {
    Snapshot snapshot;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const fs::path& path = it->path();
        const std::string relative = fs::relative(path, root).string();
        std::ostringstream mode;
        mode << std::oct << testing::modeOf(path);
        if (it->is_symlink()) snapshot.entries[relative] = "link " + fs::read_symlink(path).string();
        else if (it->is_directory()) snapshot.entries[relative] = "dir " + mode.str();
        else if (!it->is_regular_file()) snapshot.entries[relative] = "special " + mode.str();  // a FIFO, never opened
        else if (it->file_size() > 64u * 1024u * 1024u)  // a sparse giant, by its size
            snapshot.entries[relative] = "file " + mode.str() + " of " + std::to_string(it->file_size()) + " bytes";
        else snapshot.entries[relative] = "file " + mode.str() + " " + testing::readFile(path);
    }
    snapshot.keychain = fingerprintsIn(store);
    for (const std::string& key : store.keyNames()) {
        const auto access = store.accessOf(key);
        std::string line = "key " + key + ":";
        for (const auto& entry : access->entries) {
            line += " [";
            for (const auto& authorization : entry.authorizations) line += authorization + ",";
            line += "|";
            if (entry.applications)
                for (const auto& application : *entry.applications) line += application + ",";
            line += "|" + entry.description + "]";
        }
        snapshot.keychain.push_back(line);
    }
    return snapshot;
}

Snapshot World::snapshot() { return snapshotOf(root, store); }

}  // namespace vorrel::reliability
