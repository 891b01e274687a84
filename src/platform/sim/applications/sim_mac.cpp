#include "platform/sim/applications/sim_mac.hpp"

#include "core/macos_version.hpp"

#include <openssl/evp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "core/plist.hpp"
#include "platform/sim/applications/sim_bundles.hpp"

#ifndef VORREL_SIM_PROGRAMS
#define VORREL_SIM_PROGRAMS ""
#endif

namespace vorrel::platform::sim {

namespace {

namespace fs = std::filesystem;

std::string readWhole(const Path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw FileError("read", path, errno);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// Written beside the target and renamed over it: a running copy of an older program keeps its
// inode, and nobody ever sees a half-written file.
void replaceFile(const Path& path, const std::string& bytes, fs::perms mode) {
    fs::create_directories(path.parent_path());
    const Path temporary = path.parent_path() / ("." + path.filename().string() + ".new");
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << bytes;
        out.close();
        if (!out) throw FileError("write", temporary, errno);
    }
    fs::permissions(temporary, mode, fs::perm_options::replace);
    fs::rename(temporary, path);
}

constexpr fs::perms kProgramMode = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec;
constexpr fs::perms kFileMode = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                fs::perms::others_read;

void installProgram(const Path& programs, const char* name, const Path& target) {
    replaceFile(target, readWhole(programs / name), kProgramMode);
}

std::string sha256Hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 failed");
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        hex.push_back(kHex[digest[i] >> 4]);
        hex.push_back(kHex[digest[i] & 0x0f]);
    }
    return hex;
}

bool isUnder(const Path& path, const Path& folder) {
    const auto mismatch = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
    return mismatch.first == folder.end();
}

// The process runs one of the root's programs: its executable lies under the root's
// Applications, or it is a program a launcher there handed over to, keeping the launcher's path
// as argv[0] (a Chromium browser). Chromium's helpers die with their browser.
bool runsApplicationUnder(const Path& process, const Path& applications) {
    std::error_code error;
    const Path executable = fs::read_symlink(process / "exe", error);
    if (error) return false;
    if (isUnder(executable, applications)) return true;
    std::ifstream in(process / "cmdline", std::ios::binary);
    std::string first;
    if (!std::getline(in, first, '\0') || first.empty()) return false;
    const Path started = fs::weakly_canonical(first, error);
    return !error && isUnder(started, applications);
}

}  // namespace

Path builtPrograms() { return VORREL_SIM_PROGRAMS; }

namespace {

void layOutApplication(const Path& root, const std::string& name, const std::string& identifier,
                       const std::string& executable, const std::string& team, const Path& programs,
                       ChromeProgram chrome) {
    const Path bundle = root / kApplicationsFolder / (name + ".app");
    core::Json info = {{"CFBundleExecutable", executable},
                       {"CFBundleIdentifier", identifier},
                       {"CFBundleName", name},
                       {"CFBundlePackageType", "APPL"}};
    if (chrome == ChromeProgram::chromium) info[kHandsOverToKey] = kDebianChromium;
    replaceFile(bundle / "Contents/Info.plist", core::plistXml(info), kFileMode);
    const Path program = bundle / "Contents/MacOS" / executable;
    installProgram(programs, chrome == ChromeProgram::chromium ? "sim-chromium" : "sim-chrome", program);
    const core::Json signature = {{"anchor", "apple"},
                                  {"identifier", identifier},
                                  {"team", team},
                                  {"executable", "Contents/MacOS/" + executable},
                                  {"digest", sha256Hex(readWhole(program))}};
    replaceFile(bundle / "Contents/_CodeSignature/vorrel-signature.json", core::serialize(signature), kFileMode);
}

}  // namespace

void layOutSimulatedApplication(const Path& root, const std::string& name, const std::string& identifier,
                                const std::string& executable, const std::string& team, const Path& programs) {
    layOutApplication(root, name, identifier, executable, team, programs, ChromeProgram::simulated);
}

bool chromiumInstalled() { return ::access(kDebianChromium, X_OK) == 0; }

void layOutSimulatedMac(const Path& root, const Path& programs, ChromeProgram chrome) {
    if (chrome == ChromeProgram::chromium && !chromiumInstalled())
        throw std::runtime_error(std::string("Chromium is not installed (no ") + kDebianChromium +
                                 "; Debian package chromium)");
    layOutApplication(root, "Google Chrome", "com.google.Chrome", "Google Chrome", "EQHXZ8M8AV", programs, chrome);
    installProgram(programs, "sim-open", root / "usr/bin/open");
    installProgram(programs, "sim-launchctl", root / "bin/launchctl");
    for (const char* folder : {"var/log", "var/db", "etc/sim"}) fs::create_directories(root / folder);
    if (!fs::exists(root / core::kSystemVersionFile)) setSimulatedMacosVersion(root, kDefaultSimulatedMacos);
}

void setSimulatedMacosVersion(const Path& root, const std::string& version) {
    if (!core::parseMacosVersion(version)) throw std::invalid_argument("not a macOS version: " + version);
    const Path file = root / core::kSystemVersionFile;
    fs::create_directories(file.parent_path());
    replaceFile(file, core::systemVersionPlist(version), kFileMode);
}

std::vector<core::Json> simulatedChromeEvents(const Path& root) { return readJsonLines(root / kChromeLog); }

std::vector<std::int32_t> simulatedChromeStarts(const Path& root) {
    std::vector<std::int32_t> pids;
    for (const auto& event : simulatedChromeEvents(root)) {
        const core::Json* pid = core::member(event, "pid");
        if (core::stringMember(event, "event") == "start" && pid != nullptr && pid->is_number_integer())
            pids.push_back(pid->get<std::int32_t>());
    }
    return pids;
}

void setKnob(const Path& root, const char* knob, const std::string& content) {
    replaceFile(root / knob, content, kFileMode);
}

void clearKnob(const Path& root, const char* knob) {
    std::error_code error;
    fs::remove(root / knob, error);
}

bool adoptOrphans() {
#ifdef PR_SET_CHILD_SUBREAPER
    return ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0;
#else
    return false;
#endif
}

void stopSimulatedApplications(const Path& root) {
    std::error_code error;
    const Path applications = fs::weakly_canonical(root / kApplicationsFolder, error);
    if (error) return;
    for (const std::int32_t pid : simulatedChromeStarts(root)) {
        if (pid <= 0) continue;
        const Path process = Path("/proc") / std::to_string(pid);
        // Only a process that still runs one of this root's programs is killed: its pid may
        // have been reused since it was logged.
        if (runsApplicationUnder(process, applications)) ::kill(pid, SIGKILL);
        for (int attempt = 0; attempt < 500; ++attempt) {
            const pid_t reaped = ::waitpid(pid, nullptr, WNOHANG);
            if (reaped == pid) break;
            if (reaped < 0) {  // not our child: wait until it has gone or is a zombie of someone else
                std::ifstream stat(process / "stat");
                std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
                const auto close = text.rfind(')');
                if (text.empty() || close == std::string::npos || text.substr(close + 2, 1) == "Z") break;
                if (!runsApplicationUnder(process, applications)) break;
            }
            ::usleep(2000);
        }
    }
}

SimulatedMac::SimulatedMac(Path root, const Path& programs, ChromeProgram chrome) : root_(std::move(root)) {
    layOutSimulatedMac(root_, programs, chrome);
    adoptOrphans();
}

SimulatedMac::~SimulatedMac() { stopSimulatedApplications(root_); }

}  // namespace vorrel::platform::sim
