// The crash-point sweep: every run below is counted (file and keychain mutations), and for every
// operation k it is made to fail once, fail from k on, and die at k; then the same command runs
// again without faults, and once more. After every interrupted run the disk must be sound, and
// the reruns must reach the state an uninterrupted run leaves and stay there.

#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <sstream>

#include "chrome/chrome_component.hpp"
#include "core/base64.hpp"
#include "core/entry.hpp"
#include "core/record.hpp"
#include "fault_world.hpp"
#include "isolation/launchers.hpp"
#include "keychain/partitions.hpp"
#include "isolation/store_migration.hpp"
#include "setup/pairing.hpp"
#include "setup/runtime.hpp"
#include "sync/driver.hpp"
#include "testing/pki.hpp"
#include "testing/temp_dir.hpp"

namespace vorrel::reliability {
namespace {

namespace fs = std::filesystem;

const std::string kToken = "sweep-token";
const std::string kP1 = "1a2b3c4d-0000-4000-8000-000000000001";
const std::string kP2 = "1a2b3c4d-0000-4000-8000-000000000002";
const std::string kP3 = "1a2b3c4d-0000-4000-8000-000000000003";
const std::string kP4 = "1a2b3c4d-0000-4000-8000-000000000004";
const std::string kFirst = "https://pasarela.clave.gob.es:443,*";
const std::string kSecond = "https://pasarela-ident.clave.gob.es:443,*";
const std::string kJournal = "profile-migration-backup.json";

// The certificates of the sweep, made once: PKCS#12 files are slow to make and the same bytes
// must be served in every run.
struct Certificates {
    testing::TestAuthority authority{"Vorrel Test Issuer"};
    testing::TestIdentity a1 = authority.issueClient("ANA UNO");
    testing::TestIdentity b1 = authority.issueClient("ANA UNO");  // a1 renewed, same subject
    testing::TestIdentity b2 = authority.issueClient("BEA DOS");
    testing::TestIdentity r1 = authority.issueClient("RAUL UNO");
    testing::TestIdentity r2 = authority.issueClient("RITA DOS");
    testing::TestIdentity c3 = authority.issueClient("CARLA TRES");
    std::map<std::string, Json> bundles;

    Certificates() {
        bundles["c-b1"] = bundle("c-b1", b1);
        bundles["c-b2"] = bundle("c-b2", b2);
    }
    static Json bundle(const std::string& id, const testing::TestIdentity& identity) {
        return {{"id", id},
                {"fingerprint", identity.fingerprint},
                {"subjectCN", identity.subjectCN},
                {"issuerCN", identity.issuerCN},
                {"p12", core::encodeBase64(testing::pkcs12(identity, "frase-1"))},
                {"password", "frase-1"}};
    }
};

Certificates& certificates() {
    static Certificates made;
    return made;
}

Json agentRule(const testing::TestIdentity& identity) {
    return {{"setting",
             {{"filters",
               Json::array({{{"SUBJECT", {{"CN", identity.subjectCN}}}, {"ISSUER", {{"CN", identity.issuerCN}}}}})}}}};
}

Json preferencesWith(const std::string& name, const Json& rules) {
    Json document = {{"browser", {{"has_seen_welcome_page", true}}}, {"profile", {{"name", name}}}};
    if (!rules.empty()) document["profile"]["content_settings"]["exceptions"]["auto_select_certificate"] = rules;
    return document;
}

// Chrome's "Local State" listing `profiles` (folder → display name), and each profile folder
// with its "Preferences" (Chrome's own indented layout) and a file the agent never reads.
void chromeProfiles(World& world, const std::vector<std::pair<std::string, Json>>& profiles,
                    const std::map<std::string, std::string>& names) {
    Json cache = Json::object();
    Json order = Json::array();
    for (const auto& [folder, name] : names) {
        cache[folder] = {{"name", name}, {"is_using_default_name", false}};
        order.push_back(folder);
    }
    const Json localState = {{"os_crypt", {{"encrypted_key", "RFBBUEk="}}},
                             {"profile", {{"info_cache", cache}, {"profiles_order", order}, {"last_used", "Default"}}}};
    writeText(world.chromeRoot() / chrome::kLocalState, localState.dump(3));
    for (const auto& [folder, preferences] : profiles) {
        writeText(world.chromeRoot() / folder / chrome::kPreferences, preferences.dump(3));
        writeText(world.chromeRoot() / folder / "History", "history of " + folder);
    }
}

void writeRecord(World& world, const Json& record) {
    fs::create_directories(world.support());
    fs::permissions(world.support(), fs::perms::owner_all, fs::perm_options::replace);
    writeText(world.configURL(), core::serialize(record));
    fs::permissions(world.configURL(), fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
}

void serveBundles(World& world, const Json& plan) {
    world.panel.handler = [plan](const panel::FakeClient::Request& request) -> Json {
        if (request.path == "/plan") return plan;
        if (request.path.starts_with("/bundle/")) {
            const std::string certificate = request.path.substr(request.path.rfind('/') + 1);
            auto found = certificates().bundles.find(certificate);
            if (found == certificates().bundles.end()) throw core::failure(core::ErrorCode::connectionError);
            return found->second;
        }
        return Json::object();
    };
}

Json assignment(const std::string& profile, const std::string& certificate, const testing::TestIdentity& identity) {
    return {{"profile_id", profile}, {"certificate_id", certificate}, {"fingerprint", identity.fingerprint}};
}

// --- the runs ---------------------------------------------------------------------------------

struct SweepRun {
    std::string name;
    std::function<void(World&)> layout;
    std::function<void(core::Context&)> command;
    // Chrome is open when the run starts: every run that ends (rather than dies) must leave it
    // open, and so must the rerun after one that died.
    bool chromeOpen = false;
    // Chrome rewrites its Local State when it starts and quits: its Local State files are
    // compared by the profiles they list (snapshotOf below).
    bool chromeRewrites = false;
};

// The user's Chrome, open on the shared data directory.
void chromeOpen(World& world) { world.startChrome({}, 4000); }

// The panel agrees to every restart the agent asks for.
void agreeRestarts(World& world) {
    world.panel.handler = [answer = world.panel.handler](const panel::FakeClient::Request& request) -> Json {
        if (request.path == "/restart") return {{"ready", true}, {"id", "r-1"}};
        return answer(request);
    };
}

// P1 (Chrome's "Profile 1") has the agent's a1; the plan renews it (b1, same subject) and gives
// P2 ("Default") its first certificate b2. P3 ("Profile 2") keeps c3, whose key an earlier
// version left without Chrome's partition. One "check": two imports, a retirement, two
// preference writes, the record, the preauthorization of the keys (c3's access is rewritten).
void installationLayout(World& world) {
    Certificates& c = certificates();
    world.store.addIdentity(c.a1.certificateDer, "key-a1");
    const std::string chrome = "app:" + (world.systemRoot / "Applications/Google Chrome.app").string();
    platform::Access withoutChrome;
    withoutChrome.descriptor = "Vorrel Certificate Assistant";
    withoutChrome.entries = {
        {{"ACLAuthorizationDecrypt", "ACLAuthorizationDerive", platform::kAuthorizationSign},
         std::vector<std::string>{chrome}, "Vorrel Certificate Assistant", 0},
        {{platform::kAuthorizationPartitionID}, std::nullopt, keychain::partitionDescription({"teamid:OLDAGENT"}), 0}};
    world.store.addIdentity(c.c3.certificateDer, "key-c3", withoutChrome);
    const Json userRule = agentRule(c.r1);  // a rule the user had before the agent
    writeRecord(world, {{"token", kToken},
                        {"agentId", "agent-1"},
                        {"mapping", {{kP1, "Profile 1"}, {kP2, "Default"}, {kP3, "Profile 2"}}},
                        {"ownedCertificates", Json::array({c.a1.fingerprint, c.c3.fingerprint})},
                        {"installed", {{kP1, "c-a1"}, {kP3, "c-c3"}}},
                        {"profileFingerprints", {{kP1, c.a1.fingerprint}, {kP3, c.c3.fingerprint}}},
                        {"ruleRevisions", {{kP1, 2}, {kP3, 2}}},
                        {"previousRules", {{"Profile 1", userRule}, {"Profile 2", nullptr}}},
                        {"previousOriginRules",
                         {{"Profile 1", {{kFirst, userRule}, {kSecond, nullptr}}},
                          {"Profile 2", {{kFirst, nullptr}, {kSecond, nullptr}}}}}});
    chromeProfiles(world,
                   {{"Profile 1", preferencesWith("Uno", {{kFirst, agentRule(c.a1)}, {kSecond, agentRule(c.a1)}})},
                    {"Default", preferencesWith("Dos", Json::object())},
                    {"Profile 2", preferencesWith("Tres", {{kFirst, agentRule(c.c3)}, {kSecond, agentRule(c.c3)}})}},
                   {{"Profile 1", "Uno"}, {"Default", "Dos"}, {"Profile 2", "Tres"}});
    serveBundles(world, {{"assignments", Json::array({assignment(kP1, "c-b1", c.b1), assignment(kP2, "c-b2", c.b2),
                                                      assignment(kP3, "c-c3", c.c3)})},
                         {"releases", Json::array()}});
}

// The installation above with a plan that lists P2's assignment twice and ties a fourth panel
// profile P4 to P2's Chrome profile ("Default") with P2's certificate: one write of that
// Preferences for both.
void sharedFolderLayout(World& world) {
    installationLayout(world);
    Certificates& c = certificates();
    Json record = core::parseJson(testing::readFile(world.configURL()));
    record["mapping"][kP4] = "Default";
    writeRecord(world, record);
    serveBundles(world, {{"assignments", Json::array({assignment(kP1, "c-b1", c.b1), assignment(kP2, "c-b2", c.b2),
                                                      assignment(kP2, "c-b2", c.b2), assignment(kP4, "c-b2", c.b2),
                                                      assignment(kP3, "c-c3", c.c3)})},
                         {"releases", Json::array()}});
}

// The plan releases both profiles' certificates (r1 of P1, r2 of P2); P1 had a rule of its
// own before the agent, which comes back.
void releaseLayout(World& world) {
    Certificates& c = certificates();
    world.store.addIdentity(c.r1.certificateDer, "key-r1");
    world.store.addIdentity(c.r2.certificateDer, "key-r2");
    const Json userRule = agentRule(c.a1);
    writeRecord(world, {{"token", kToken},
                        {"agentId", "agent-1"},
                        {"mapping", {{kP1, "Profile 1"}, {kP2, "Default"}}},
                        {"ownedCertificates", Json::array({c.r1.fingerprint, c.r2.fingerprint})},
                        {"installed", {{kP1, "c-r1"}, {kP2, "c-r2"}}},
                        {"profileFingerprints", {{kP1, c.r1.fingerprint}, {kP2, c.r2.fingerprint}}},
                        {"ruleRevisions", {{kP1, 2}, {kP2, 2}}},
                        {"previousRules", {{"Profile 1", userRule}, {"Default", nullptr}}},
                        {"previousOriginRules",
                         {{"Profile 1", {{kFirst, userRule}, {kSecond, nullptr}}},
                          {"Default", {{kFirst, nullptr}, {kSecond, nullptr}}}}}});
    chromeProfiles(world,
                   {{"Profile 1", preferencesWith("Uno", {{kFirst, agentRule(c.r1)}, {kSecond, agentRule(c.r1)}})},
                    {"Default", preferencesWith("Dos", {{kFirst, agentRule(c.r2)}, {kSecond, agentRule(c.r2)}})}},
                   {{"Profile 1", "Uno"}, {"Default", "Dos"}});
    auto release = [](const std::string& profile, const std::string& certificate, const testing::TestIdentity& identity) {
        return Json{{"profile_id", profile},          {"certificate_id", certificate},
                    {"fingerprint", identity.fingerprint}, {"release_token", "release-" + certificate},
                    {"subject_cn", identity.subjectCN},   {"issuer_cn", identity.issuerCN}};
    };
    serveBundles(world, {{"assignments", Json::array()},
                         {"releases", Json::array({release(kP1, "c-r1", c.r1), release(kP2, "c-r2", c.r2)})}});
}

// The release above after the person deleted P1's Chrome profile: nothing to restore there,
// the entry still completes.
void releaseWithoutProfileLayout(World& world) {
    releaseLayout(world);
    fs::remove_all(world.chromeRoot() / "Profile 1");
}

// No record yet; the panel's two profiles match Chrome's "1" and "2" by name. Setup writes the
// record, installs the runtime and runs the first pass, which separates both profiles.
void pairingLayout(World& world) {
    writeText(world.executable, "#!/bin/sh\necho agent\n");
    chromeProfiles(world,
                   {{"Default", preferencesWith("Personal", Json::object())},
                    {"Profile 1", preferencesWith("1", Json::object())},
                    {"Profile 2", preferencesWith("2", Json::object())}},
                   {{"Default", "Personal"}, {"Profile 1", "1"}, {"Profile 2", "2"}});
    world.terminalInput = {"CODE-7"};
    world.panel.handler = [](const panel::FakeClient::Request& request) -> Json {
        if (request.path == "/enroll")
            return {{"token", kToken},
                    {"id", "agent-1"},
                    {"profiles", Json::array({{{"id", kP2}, {"label", "Perfil 2"}}, {{"id", kP1}, {"label", "Perfil 1"}}})}};
        if (request.path == "/plan") return {{"assignments", Json::array()}, {"releases", Json::array()}};
        return Json::object();
    };
    // A rerun may find the Chrome an interrupted run reopened.
    agreeRestarts(world);
}

std::map<std::string, std::string> threeProfiles() {
    return {{kP1, "Profile 1"}, {kP2, "Profile 2"}, {kP3, "Profile 3"}};
}

void migrationLayout(World& world) {
    writeRecord(world, {{"token", kToken}, {"mapping", {{kP1, "Profile 1"}, {kP2, "Profile 2"}, {kP3, "Profile 3"}}}});
    chromeProfiles(world,
                   {{"Default", preferencesWith("Personal", Json::object())},
                    {"Profile 1", preferencesWith("Uno", Json::object())},
                    {"Profile 2", preferencesWith("Dos", Json::object())},
                    {"Profile 3", preferencesWith("Tres", Json::object())}},
                   {{"Default", "Personal"}, {"Profile 1", "Uno"}, {"Profile 2", "Dos"}, {"Profile 3", "Tres"}});
}

// Chrome is open and the panel agrees: the separation quits Chrome, moves the three profiles,
// makes their launchers and opens each in its own data directory and the shared one again.
void separationLayout(World& world) {
    migrationLayout(world);
    writeRecord(world, {{"token", kToken},
                        {"isolationRequested", true},
                        {"mapping", {{kP1, "Profile 1"}, {kP2, "Profile 2"}, {kP3, "Profile 3"}}}});
    world.panel.handler = [](const panel::FakeClient::Request& request) -> Json {
        if (request.path == "/plan") return {{"assignments", Json::array()}, {"releases", Json::array()}};
        return Json::object();
    };
    agreeRestarts(world);
    chromeOpen(world);
}

// Chrome is open and the panel agrees: P1's a1 is renewed (b1) and P2 gets b2. (No key waits
// for its preauthorization here: that waits, by design, for Chrome to be closed by the user.)
void openChromeInstallationLayout(World& world) {
    Certificates& c = certificates();
    world.store.addIdentity(c.a1.certificateDer, "key-a1");
    writeRecord(world, {{"token", kToken},
                        {"agentId", "agent-1"},
                        {"mapping", {{kP1, "Profile 1"}, {kP2, "Default"}}},
                        {"ownedCertificates", Json::array({c.a1.fingerprint})},
                        {"installed", {{kP1, "c-a1"}}},
                        {"profileFingerprints", {{kP1, c.a1.fingerprint}}},
                        {"ruleRevisions", {{kP1, 2}}},
                        {"previousRules", {{"Profile 1", nullptr}}},
                        {"previousOriginRules", {{"Profile 1", {{kFirst, nullptr}, {kSecond, nullptr}}}}}});
    chromeProfiles(world,
                   {{"Profile 1", preferencesWith("Uno", {{kFirst, agentRule(c.a1)}, {kSecond, agentRule(c.a1)}})},
                    {"Default", preferencesWith("Dos", Json::object())}},
                   {{"Profile 1", "Uno"}, {"Default", "Dos"}});
    serveBundles(world, {{"assignments", Json::array({assignment(kP1, "c-b1", c.b1), assignment(kP2, "c-b2", c.b2)})},
                         {"releases", Json::array()}});
    agreeRestarts(world);
    chromeOpen(world);
}

// The separation above with a Chrome that rewrites its Local State at every start and quit.
void rewritingSeparationLayout(World& world) {
    world.chromeRewritesLocalState = true;
    separationLayout(world);
}

// A separated Mac (P1 in its own data directory, its Chrome open there) whose new pairing added
// P2, tied to the shared "Profile 2"; the shared Chrome is open and rewrites its Local State.
// The pass quits only the shared Chrome and moves P2 into a data directory of its own.
void additionLayout(World& world) {
    world.chromeRewritesLocalState = true;
    const Json cache = {{"Default", {{"name", "Personal"}}}, {"Profile 2", {{"name", "Dos"}}}};
    const Json initial = {{"os_crypt", {{"encrypted_key", "RFBBUEk="}}},
                          {"profile",
                           {{"info_cache", {{"Default", {{"name", "Personal"}}}, {"Profile 1", {{"name", "Uno"}}}}},
                            {"last_used", "Default"}}}};
    const Json shared = {{"os_crypt", {{"encrypted_key", "RFBBUEk="}}},
                         {"profile", {{"info_cache", cache}, {"last_used", "Default"}, {"profiles_order", {"Default", "Profile 2"}}}}};
    writeText(world.chromeRoot() / chrome::kLocalState, shared.dump(3));
    for (const char* folder : {"Default", "Profile 2"}) {
        writeText(world.chromeRoot() / folder / chrome::kPreferences, preferencesWith(folder, Json::object()).dump(3));
        writeText(world.chromeRoot() / folder / "History", std::string("history of ") + folder);
    }
    const Path own = world.isolatedRoot() / kP1;
    writeText(own / "Profile 1" / chrome::kPreferences, preferencesWith("Uno", Json::object()).dump(3));
    writeText(own / chrome::kLocalState,
              core::serialize(Json{{"profile", {{"info_cache", {{"Profile 1", {{"name", "Uno"}}}}}, {"last_used", "Profile 1"}}}}));
    writeRecord(world, {{"token", kToken},
                        {"isolationRequested", true},
                        {"isolationVersion", 1},
                        {"mapping", {{kP1, "Profile 1"}, {kP2, "Profile 2"}}},
                        {"profileNames", {{kP1, "Uno"}}}});
    writeText(world.support() / kJournal,
              core::serialize(Json{{"localState", core::encodeBase64(initial.dump(3))}, {"mapping", {{kP1, "Profile 1"}}}}));
    fs::permissions(world.support() / kJournal, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    world.panel.handler = [](const panel::FakeClient::Request& request) -> Json {
        if (request.path == "/plan") return {{"assignments", Json::array()}, {"releases", Json::array()}};
        return Json::object();
    };
    agreeRestarts(world);
    world.startChrome({}, 4000);
    world.startChrome({"--user-data-dir=" + own.string(), "--profile-directory=Profile 1"}, 4001);
}

void runtimeLayout(World& world) {
    writeRecord(world, {{"token", kToken}, {"mapping", {{kP1, "Default"}}}});
    writeText(world.executable, "#!/bin/sh\necho agent version 2\n");
    // An older installation: a previous copy and a previous sync agent.
    writeText(world.support() / "vorrel-certificates", "#!/bin/sh\necho agent version 1\n");
    writeText(world.home / "Library/LaunchAgents/es.vorrel.certificates.plist", "<plist version=\"1.0\"><dict/></plist>");
}

void launchersLayout(World& world) {
    writeRecord(world, {{"token", kToken},
                        {"isolationVersion", 1},
                        {"mapping", {{kP1, "Profile 1"}, {kP2, "Profile 2"}, {kP3, "Profile 3"}}},
                        {"profileNames", {{kP1, "Trabajo"}, {kP2, "Persona 1"}, {kP3, "Persona 1"}}}});
}

std::vector<SweepRun> sweepRuns() {
    return {
        {"installation transaction of two profiles (check)", installationLayout,
         [](core::Context& context) { sync::sync(context, true); }},
        {"installation with a repeated assignment and two profiles in one folder (check)", sharedFolderLayout,
         [](core::Context& context) { sync::sync(context, true); }},
        {"release of two certificates (check)", releaseLayout, [](core::Context& context) { sync::sync(context, true); }},
        {"release of two certificates, one profile folder gone (check)", releaseWithoutProfileLayout,
         [](core::Context& context) { sync::sync(context, true); }},
        {"new pairing (setup, first pass separates)", pairingLayout, [](core::Context& context) { setup::setup(context); }},
        {"migration of three profiles (isolateStores)", migrationLayout,
         [](core::Context& context) {
             isolation::isolateStores(context.files(), threeProfiles(), context.chromeRoot, context.isolatedRoot,
                                      context.support / kJournal, [] { return true; });
         }},
        {"installRuntime", runtimeLayout, [](core::Context& context) { setup::installRuntime(context); }},
        {"separation with Chrome open (check)", separationLayout, [](core::Context& context) { sync::sync(context, true); },
         true},
        {"installation with Chrome open (check)", openChromeInstallationLayout,
         [](core::Context& context) { sync::sync(context, true); }, true},
        {"separation with Chrome open rewriting its Local State (check)", rewritingSeparationLayout,
         [](core::Context& context) { sync::sync(context, true); }, true, true},
        {"a profile added to a separated Mac, Chrome open (check)", additionLayout,
         [](core::Context& context) { sync::sync(context, true); }, true, true},
        {"launchers of three profiles", launchersLayout,
         [](core::Context& context) {
             isolation::profileLaunchers(context, core::Record::read(context.files(), context.configURL));
         }},
    };
}

// --- the checks -------------------------------------------------------------------------------

// How one command ended: "" after success, else what it failed with.
std::string runCommand(const SweepRun& run, World& world) {
    try {
        run.command(world.newProcess());
        return "";
    } catch (const platform::fake::SimulatedCrash&) {
        return "crash";
    } catch (const std::exception& error) {
        return std::string("failure: ") + error.what();
    }
}

std::string relative(World& world, const Path& path) { return fs::relative(path, world.root).string(); }

bool isHidden(const std::string& path) {
    for (const auto& component : fs::path(path))
        if (component.string().starts_with(".")) return true;
    return false;
}

std::string lastComponent(const std::string& path) { return fs::path(path).filename().string(); }

// The profile folders of a snapshot (folders holding a "Preferences"), by folder name.
std::map<std::string, std::vector<std::string>> profileFolders(const Snapshot& snapshot) {
    std::map<std::string, std::vector<std::string>> folders;
    for (const auto& [path, entry] : snapshot.entries) {
        if (lastComponent(path) != chrome::kPreferences || !entry.starts_with("file ")) continue;
        const std::string folder = fs::path(path).parent_path().string();
        if (chrome::isProfileFolder(lastComponent(folder))) folders[lastComponent(folder)].push_back(folder);
    }
    return folders;
}

// What must hold on the disk an interrupted run left, whatever k was.
std::vector<std::string> soundness(World& world, const Snapshot& before, const Snapshot& reference, const Snapshot& now) {
    std::vector<std::string> problems;
    const std::string config = relative(world, world.configURL());

    // The record parses and still holds the token.
    std::optional<Json> record;
    if (auto bytes = now.bytes(config)) {
        try {
            record = core::parseJson(*bytes);
            if (core::stringMember(*record, "token") != kToken) problems.push_back("config.json lost the token");
        } catch (const std::exception&) {
            problems.push_back("config.json does not parse");
        }
    } else if (before.bytes(config)) {
        problems.push_back("config.json is gone");
    }

    // Every other file is whole: its old content or the content an uninterrupted run gives it.
    // (Modes are left to the convergence check: a restored file may keep the agent's mode.)
    // Hidden scratch folders, where something is put together before it is moved into place,
    // are left to the convergence check too.
    for (const auto& [path, entry] : now.entries) {
        if (path == config || !entry.starts_with("file ") || isHidden(path)) continue;
        const auto bytes = now.bytes(path);
        if (bytes != before.bytes(path) && bytes != reference.bytes(path))
            problems.push_back(path + " is neither its old nor its new content");
    }

    // No profile folder lost or duplicated, none of its files lost.
    const auto foldersBefore = profileFolders(before);
    const auto foldersNow = profileFolders(now);
    for (const auto& [name, places] : foldersBefore) {
        auto found = foldersNow.find(name);
        const std::size_t count = found == foldersNow.end() ? 0 : found->second.size();
        if (count != 1) {
            problems.push_back("profile folder \"" + name + "\" found " + std::to_string(count) + " times");
            continue;
        }
        const std::string was = places.front() + "/";
        const std::string is = found->second.front() + "/";
        for (const auto& [path, entry] : before.entries)
            if (path.starts_with(was) && !now.entries.contains(is + path.substr(was.size())))
                problems.push_back("lost " + path);
    }

    // Nothing the agent imported has left its ownership.
    const std::set<std::string> owned = [&] {
        std::set<std::string> strings;
        if (record)
            for (const Json& entry : core::listMember(*record, "ownedCertificates"))
                if (entry.is_string()) strings.insert(entry.get<std::string>());
        return strings;
    }();
    const std::vector<std::string> present = fingerprintsIn(world.store);
    for (const std::string& fingerprint : world.imported)
        if (std::find(present.begin(), present.end(), fingerprint) != present.end() && !owned.contains(fingerprint))
            problems.push_back("imported certificate " + fingerprint.substr(0, 12) + "… is in the keychain but not owned");
    return problems;
}

// What a run left; where Chrome rewrites its Local State, each Local State is taken as what the
// agent relies on in it (the profiles it lists, with their names), not as Chrome's own bytes.
Snapshot snapshotOf(const SweepRun& run, World& world) {
    Snapshot snapshot = world.snapshot();
    if (!run.chromeRewrites) return snapshot;
    for (auto& [path, entry] : snapshot.entries) {
        if (lastComponent(path) != chrome::kLocalState || !entry.starts_with("file ")) continue;
        const std::size_t bytesAt = entry.find(' ', 5) + 1;
        try {
            Json view = Json::object();
            const Json state = core::parseJson(entry.substr(bytesAt));
            const Json cache = core::objectMember(core::objectMember(state, "profile"), "info_cache");
            for (const auto& [folder, info] : cache.items())
                view[folder] = core::stringMember(info, "name").value_or("");
            entry = entry.substr(0, bytesAt) + "profiles " + core::serialize(view);
        } catch (const std::exception&) {
            // Bytes that do not parse are compared as they are.
        }
    }
    return snapshot;
}

struct Outcome {
    int points = 0;
    int keychainPoints = 0;
    int cases = 0;
    std::vector<std::string> failures;
};

Outcome sweep(const SweepRun& run) {
    testing::TempDir root("vorrel-sweep-");
    Outcome outcome;

    World pristine(root.path());
    run.layout(pristine);
    const Snapshot before = snapshotOf(run, pristine);
    const std::string referenceEnd = runCommand(run, pristine);
    if (!referenceEnd.empty()) {
        outcome.failures.push_back("the uninterrupted run failed: " + referenceEnd);
        return outcome;
    }
    const auto chromeClosed = [&run](World& world) { return run.chromeOpen && world.applications.running.empty(); };
    if (chromeClosed(pristine)) outcome.failures.push_back("the uninterrupted run left Chrome closed");
    const Snapshot reference = snapshotOf(run, pristine);
    const std::vector<std::string> operations = pristine.points.log;
    outcome.points = pristine.points.count();
    for (const std::string& operation : operations) outcome.keychainPoints += operation.starts_with("keychain ");
    if (const std::string again = runCommand(run, pristine); !again.empty() || snapshotOf(run, pristine) != reference)
        outcome.failures.push_back("an uninterrupted run repeated changes the state: " + again + "\n" +
                                   reference.diff(snapshotOf(run, pristine)));

    for (FaultMode mode : {FaultMode::once, FaultMode::fromThenOn, FaultMode::crash}) {
        for (int k = 1; k <= outcome.points; ++k) {
            ++outcome.cases;
            std::ostringstream label;
            label << modeName(mode) << " at " << k << " (" << operations[static_cast<std::size_t>(k - 1)] << ")";
            World world(root.path());
            run.layout(world);
            world.points.arm(k, mode);
            const std::string end = runCommand(run, world);
            world.points.disarm();
            if (mode == FaultMode::crash && end != "crash")
                outcome.failures.push_back(label.str() + ": the crash did not reach the caller (" +
                                           (end.empty() ? "success" : end) + ")");

            for (const std::string& problem : soundness(world, before, reference, snapshotOf(run, world)))
                outcome.failures.push_back(label.str() + ": " + problem);
            if (end != "crash" && chromeClosed(world))
                outcome.failures.push_back(label.str() + ": the run ended (" + (end.empty() ? "success" : end) +
                                           ") with Chrome closed");

            std::string second = runCommand(run, world);
            if (chromeClosed(world)) outcome.failures.push_back(label.str() + ": the second run left Chrome closed");
            if (run.chromeOpen && second.empty()) {
                // The user closes Chrome: what waits for a closed Chrome (a key's
                // preauthorization) is done by the next run.
                world.applications.running.clear();
                second = runCommand(run, world);
            }
            const Snapshot afterSecond = snapshotOf(run, world);
            if (!second.empty()) outcome.failures.push_back(label.str() + ": the second run failed: " + second);
            else if (afterSecond != reference)
                outcome.failures.push_back(label.str() + ": the second run did not converge\n" + afterSecond.diff(reference));

            const std::string third = runCommand(run, world);
            if (!third.empty() || snapshotOf(run, world) != afterSecond)
                outcome.failures.push_back(label.str() + ": the third run changed the state " + third + "\n" +
                                           snapshotOf(run, world).diff(afterSecond));
        }
    }
    return outcome;
}

// The sweep calls the commands' functions; through the command entry too, a process that dies
// must not look like a command that failed.
TEST(CrashPassage, TheCommandEntryLetsTheEndOfTheProcessThrough) {
    testing::TempDir root("vorrel-sweep-");
    World world(root.path());
    core::Commands commands;
    commands.sync = [](core::Context&, bool) { throw platform::fake::SimulatedCrash{}; };
    commands.setup = [](core::Context&) { throw platform::fake::SimulatedCrash{}; };
    for (const char* command : {"sync", "check", "setup"}) {
        SCOPED_TRACE(command);
        EXPECT_THROW(core::run(world.newProcess(), {"vorrel-certificates", command}, commands),
                     platform::fake::SimulatedCrash);
        EXPECT_TRUE(world.terminal->output.empty()) << "no failure line for a process that died";
    }
}

void PrintTo(const SweepRun& run, std::ostream* out) { *out << run.name; }

class CrashSweep : public ::testing::TestWithParam<SweepRun> {};

TEST_P(CrashSweep, EveryOperationPointLeavesASoundDiskAndTheRerunConverges) {
    const SweepRun& run = GetParam();
    const Outcome outcome = sweep(run);
    std::cout << "[sweep] " << run.name << ": " << outcome.points << " operation points ("
              << outcome.points - outcome.keychainPoints << " file, " << outcome.keychainPoints << " keychain), " << outcome.cases
              << " interrupted runs, " << (outcome.failures.empty() ? "all passing" : "FAILURES") << std::endl;
    EXPECT_GT(outcome.points, 0);
    for (std::size_t i = 0; i < outcome.failures.size() && i < 40; ++i) ADD_FAILURE() << outcome.failures[i];
    if (outcome.failures.size() > 40) ADD_FAILURE() << outcome.failures.size() - 40 << " more";
}

std::string runName(const ::testing::TestParamInfo<SweepRun>& info) {
    static const char* const kNames[] = {"Installation", "InstallationSharedFolder",   "Release",
                                         "ReleaseProfileGone", "Pairing", "Migration", "Runtime",
                                         "SeparationWithChromeOpen", "InstallationWithChromeOpen",
                                         "SeparationRewritingLocalState", "Addition", "Launchers"};
    return kNames[info.index];
}

INSTANTIATE_TEST_SUITE_P(Runs, CrashSweep, ::testing::ValuesIn(sweepRuns()), runName);

}  // namespace
}  // namespace vorrel::reliability
