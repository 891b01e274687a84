// sim-launchctl: the simulated /bin/launchctl of a simulated Mac, installed as ROOT/bin/launchctl.
//
//   launchctl bootstrap DOMAIN PLIST...   loads each property list into DOMAIN
//   launchctl bootout DOMAIN PLIST...     unloads the services those property lists name
//   launchctl bootout DOMAIN/LABEL        unloads one service by label
//
// DOMAIN is "gui/<uid>", "user/<uid>" or "system". What is loaded is kept in
// ROOT/var/db/launchd.json as domain → label → property-list path (changed under a lock,
// replaced atomically); the services are not run. A property list is loaded only when it parses
// and has a string "Label". Every call is logged to ROOT/var/log/launchctl.jsonl as
// {"arguments":[…],"status":…}.
//
// Statuses: 0 done; 2 property list missing; 3 bootout of a service that is not loaded;
// 5 bootstrap while the knob ROOT/etc/sim/launchctl-fail exists, or of a label booted out fewer
// than N bootstraps ago while ROOT/etc/sim/launchctl-bootout-lag holds N (launchd still letting
// it go; kept in ROOT/var/db/launchd-draining.json as "domain/label" → bootstraps still refused);
// 22 property list unreadable as one or without a string Label; 37 service already loaded;
// 64 bad usage; 125 unknown domain.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "core/plist.hpp"
#include "platform/posix/posix_system.hpp"
#include "platform/sim/applications/sim_bundles.hpp"

namespace {

using namespace vorrel;
using core::Json;
using platform::Path;

constexpr int kMissing = 2;
constexpr int kNotLoaded = 3;
constexpr int kFailKnob = 5;
constexpr int kInvalid = 22;
constexpr int kAlreadyLoaded = 37;
constexpr int kUsage = 64;
constexpr int kBadDomain = 125;

bool isDomain(const std::string& domain) {
    const std::regex pattern("(gui|user)/[0-9]+|system");
    return std::regex_match(domain, pattern);
}

// A JSON object file of the launchd database; a missing or damaged one is empty, as after a reboot.
Json readObject(const Path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    try {
        if (!bytes.str().empty()) return core::object(core::parseJson(bytes.str()));
    } catch (const std::exception&) {
    }
    return Json::object();
}

void writeObject(const Path& path, const Json& value) {
    const Path temporary = path.string() + ".new";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << core::serialize(value);
        out.close();
        if (!out) throw platform::FileError("write", temporary, errno);
    }
    std::filesystem::rename(temporary, path);
}

// The launchd database (what is loaded, and what is still being let go), held under an
// exclusive lock for one read-change-write.
class Database {
public:
    explicit Database(const Path& root)
        : path_(root / platform::sim::kLaunchdDatabase), drainingPath_(root / platform::sim::kLaunchdDraining) {
        std::filesystem::create_directories(path_.parent_path());
        lock_ = ::open((root / platform::sim::kLaunchdLock).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (lock_ < 0 || ::flock(lock_, LOCK_EX) != 0) throw platform::FileError("lock", path_, errno);
        loaded = readObject(path_);
        draining = readObject(drainingPath_);
    }
    ~Database() { ::close(lock_); }
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    void save() {
        writeObject(path_, loaded);
        if (!draining.empty() || std::filesystem::exists(drainingPath_)) writeObject(drainingPath_, draining);
    }

    Json loaded = Json::object();
    Json draining = Json::object();  // "domain/label" → bootstraps it still refuses

private:
    Path path_;
    Path drainingPath_;
    int lock_ = -1;
};

// The number in the bootout-lag knob; 0 without it (or when it holds no number).
int bootoutLag(const Path& root) {
    std::ifstream in(root / platform::sim::kLaunchctlBootoutLagKnob);
    int lag = 0;
    if (!(in >> lag) || lag < 0) return 0;
    return lag;
}

struct PropertyList {
    int status = 0;
    std::string label;
};

PropertyList readLabel(const Path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {kMissing, {}};
    std::ostringstream bytes;
    bytes << in.rdbuf();
    try {
        const Json plist = core::parsePlist(bytes.str());
        const auto label = core::stringMember(plist, "Label");
        if (!label || label->empty()) return {kInvalid, {}};
        return {0, *label};
    } catch (const std::exception&) {
        return {kInvalid, {}};
    }
}

Path absolute(const std::string& path) { return std::filesystem::absolute(path).lexically_normal(); }

int bootstrap(const Path& root, const std::string& domain, const std::vector<std::string>& plists) {
    std::error_code error;
    if (std::filesystem::exists(root / platform::sim::kLaunchctlFailKnob, error)) {
        std::fprintf(stderr, "Bootstrap failed: 5: Input/output error\n");
        return kFailKnob;
    }
    Database database(root);
    int status = 0;
    for (const auto& plist : plists) {
        const Path path = absolute(plist);
        const PropertyList read = readLabel(path);
        if (read.status != 0) {
            std::fprintf(stderr, "Bootstrap failed: %d: %s\n", read.status, path.c_str());
            status = read.status;
            continue;
        }
        const std::string service = domain + "/" + read.label;
        if (const Json* left = core::member(database.draining, service); left && left->is_number_integer()) {
            const auto refusals = left->get<std::int64_t>();
            if (refusals > 1) database.draining[service] = refusals - 1;
            else database.draining.erase(service);
            std::fprintf(stderr, "Bootstrap failed: 5: Input/output error\n");
            status = kFailKnob;
            continue;
        }
        Json& services = database.loaded[domain];
        if (!services.is_object()) services = Json::object();
        if (services.contains(read.label)) {
            std::fprintf(stderr, "Bootstrap failed: 37: Operation already in progress\n");
            status = kAlreadyLoaded;
            continue;
        }
        services[read.label] = path.string();
    }
    database.save();
    return status;
}

int bootout(const Path& root, const std::string& domain, const std::vector<std::string>& targets, bool byLabel) {
    Database database(root);
    Json& services = database.loaded[domain];
    if (!services.is_object()) services = Json::object();
    int status = 0;
    const int lag = bootoutLag(root);
    for (const auto& target : targets) {
        std::string label = target;
        if (!byLabel) {
            const Path path = absolute(target);
            const PropertyList read = readLabel(path);
            label = read.label;
            if (read.status != 0)  // the file may be gone while its service is still loaded
                for (const auto& [loadedLabel, loadedPath] : services.items())
                    if (loadedPath == path.string()) label = loadedLabel;
        }
        if (label.empty() || !services.contains(label)) {
            std::fprintf(stderr, "Boot-out failed: 3: No such process\n");
            status = kNotLoaded;
            continue;
        }
        services.erase(label);
        if (lag > 0) database.draining[domain + "/" + label] = lag;
    }
    if (services.empty()) database.loaded.erase(domain);
    database.save();
    return status;
}

int launchctl(const Path& root, const std::vector<std::string>& words) {
    if (words.size() < 2) return kUsage;
    const std::string& command = words[0];
    if (command == "bootstrap") {
        if (words.size() < 3) return kUsage;
        if (!isDomain(words[1])) return kBadDomain;
        return bootstrap(root, words[1], {words.begin() + 2, words.end()});
    }
    if (command == "bootout") {
        if (words.size() == 2) {  // DOMAIN/LABEL
            const auto slash = words[1].rfind('/');
            if (slash == std::string::npos || !isDomain(words[1].substr(0, slash))) return kBadDomain;
            return bootout(root, words[1].substr(0, slash), {words[1].substr(slash + 1)}, true);
        }
        if (!isDomain(words[1])) return kBadDomain;
        return bootout(root, words[1], {words.begin() + 2, words.end()}, false);
    }
    return kUsage;
}

}  // namespace

int main(int argc, char** argv) {
    const auto root = platform::sim::rootOfInstalledProgram(platform::posix::ownExecutable(), "bin/launchctl");
    if (!root) {
        std::fprintf(stderr, "sim-launchctl: not installed as ROOT/bin/launchctl\n");
        return 1;
    }
    const std::vector<std::string> words(argv + 1, argv + argc);
    int status = 0;
    try {
        status = launchctl(*root, words);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "launchctl: %s\n", error.what());
        status = 1;
    }
    if (status == kUsage) std::fprintf(stderr, "usage: launchctl bootstrap|bootout DOMAIN PLIST... | bootout DOMAIN/LABEL\n");
    try {
        platform::sim::appendJsonLine(*root / platform::sim::kLaunchctlLog, {{"arguments", words}, {"status", status}});
    } catch (const std::exception& error) {
        std::fprintf(stderr, "sim-launchctl: %s\n", error.what());
    }
    return status;
}
