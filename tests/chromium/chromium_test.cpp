// The agent's whole job seen from a real Chromium: what Chromium presents to the Cl@ve gateways
// after the agent's work, what it opens after a separation, what it brings back after the
// agent's restart and what it keeps of the agent's rules once it has rewritten its own files.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <tuple>
#include <memory>

#include "chromium_world.hpp"
#include "core/base64.hpp"
#include "platform/posix/posix_files.hpp"
#include "platform/sim/keychain/sim_keychain.hpp"
#include "testing/pki.hpp"
#include "testing/temp_dir.hpp"

namespace vorrel::chromium_tests {
namespace {

using test_gateway::kIdentificationHost;
using test_gateway::kIdentityHost;

const std::string kP1 = "11111111-1111-4111-8111-111111111111";
const std::string kP2 = "22222222-2222-4222-8222-222222222222";
const std::string kP3 = "33333333-3333-4333-8333-333333333333";
const char* const kHosts[] = {kIdentityHost, kIdentificationHost};

class ChromiumTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!chromiumInstalled())
            GTEST_SKIP() << "Chromium is not installed (Debian package chromium; scripts/bootstrap installs it)";
        world = std::make_unique<ChromiumWorld>();
    }

    FlowMac& flow() { return world->flow; }
    // Opens `path` on both gateway hosts.
    static std::vector<std::string> onBothHosts(const std::string& path) {
        return {ChromiumWorld::identityUrl(path), ChromiumWorld::identificationUrl(path)};
    }
    // The certificate presented on each host for `path`, in kHosts order ("" for none).
    std::vector<std::string> presented(const std::string& path, std::size_t after = 0) {
        std::vector<std::string> fingerprints;
        for (const char* host : kHosts) {
            const auto visit = world->nextVisit(host, path, after);
            fingerprints.push_back(visit && visit->fingerprint ? *visit->fingerprint : "");
        }
        return fingerprints;
    }
    std::vector<std::string> twice(const std::string& fingerprint) { return {fingerprint, fingerprint}; }
    Json rulesOf(const Json& preferences) {
        const Json* rules = &preferences;
        for (const char* key : {"profile", "content_settings", "exceptions", "auto_select_certificate"}) {
            if (!rules->is_object() || !rules->contains(key)) return Json::object();
            rules = &(*rules)[key];
        }
        return *rules;
    }
    static Json ruleFor(const std::string& subject, const std::string& issuer) {
        return Json{{"setting", {{"filters", Json::array({{{"ISSUER", {{"CN", issuer}}}, {"SUBJECT", {{"CN", subject}}}}})}}}};
    }

    std::unique_ptr<ChromiumWorld> world;
};

TEST_F(ChromiumTest, AssignedCertificateIsPresentedByItselfOnBothGatewaysAndAProfileWithoutOneSendsNone) {
    flow().addChromeProfiles({{"Default", "Personal"}, {"Profile 1", "Oficina"}, {"Profile 2", "Casa"}});
    flow().writePairedRecord({{kP1, "Default"}, {kP2, "Profile 1"}, {kP3, "Profile 2"}});
    // Two certificates of one issuer: each profile must pick its own, by itself.
    flow().setPlan({flow().assign(kP1, "cert-a", "LUIS PEREZ GARCIA"), flow().assign(kP2, "cert-b", "ANA LOPEZ MARTIN")});
    // cert-a comes in OpenSSL 3's default form, cert-b as Windows and OpenSSL before 3 write it
    // (RC2-40 and 3DES, SHA-1 MAC): Chromium must be able to use either key.
    const testing::TestIdentity legacy = *flow().panel.certificate("cert-b");
    Json bundle = panel::TestPanel::bundleFor("cert-b", legacy, FlowMac::kBundlePassword);
    bundle["p12"] = core::encodeBase64(testing::pkcs12(legacy, FlowMac::kBundlePassword, testing::Pkcs12Form::legacyRc2));
    flow().panel.setBundleAnswer(kP2, "cert-b", bundle);
    ASSERT_EQ(flow().run("check"), 0);
    const std::string a = flow().fingerprintOf("cert-a");
    const std::string b = flow().fingerprintOf("cert-b");
    ASSERT_EQ(world->keychainFingerprints(), (std::vector<std::string>{a, b}));

    world->startChromium("Default", onBothHosts("/personal"));
    world->openInRunning("Profile 1", onBothHosts("/oficina"));
    world->openInRunning("Profile 2", onBothHosts("/casa"));
    // What Chromium took from the keychain stand-in: both identities.
    auto bridged = world->nssBridgedFingerprints();
    std::sort(bridged.begin(), bridged.end());
    std::vector<std::string> both{a, b};
    std::sort(both.begin(), both.end());
    EXPECT_EQ(bridged, both);

    EXPECT_EQ(presented("/personal"), twice(a));
    EXPECT_EQ(presented("/oficina"), twice(b));
    // Without a rule Chromium asks the user and waits: no certificate reaches either gateway.
    EXPECT_TRUE(world->noCertificateSent("/casa"));
}

TEST_F(ChromiumTest, RestartQuitsChromiumWithAPageOpenWritesTheRuleAndBringsThePageBack) {
    flow().addChromeProfiles({{"Default", "Personal"}});
    flow().writePairedRecord({{kP1, "Default"}});
    // The person is confirming an appointment on the gateway (no certificate in the keychain yet).
    const std::int32_t before = world->startChromium("Default", {ChromiumWorld::identityUrl("/cita")});
    const auto first = world->nextVisit(kIdentityHost, "/cita");
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->fingerprint);
    world->awaitSessionRecorded(flow().chromeRoot() / "Default", ChromiumWorld::identityUrl("/cita"));

    flow().setPlan(Json::array({flow().assign(kP1, "cert-a", "LUIS PEREZ GARCIA")}));
    flow().panel.setRestart(true);
    ASSERT_EQ(flow().run("check"), 0) << flow().terminal().joined();
    const std::string a = flow().fingerprintOf("cert-a");

    // Quit, rules written, reopened with the last session: the page is back, now signed in.
    const auto after = world->awaitInstanceOn(flow().chromeRoot());
    ASSERT_TRUE(after);
    EXPECT_NE(*after, before);
    const auto arguments = ChromiumWorld::commandLineOf(*after);
    EXPECT_EQ(std::count(arguments.begin(), arguments.end(), "--restore-last-session"), 1);
    const auto restored = world->nextVisit(kIdentityHost, "/cita", 1);
    EXPECT_EQ(restored ? restored->fingerprint.value_or("none") : "no visit", a);
    EXPECT_EQ(flow().panel.paths().back(), "/restart/restart-1/finished");

    // Chromium rewrites its Preferences when it exits; the rule stays. (Checked whatever happened
    // above: the rule must survive Chromium's exit even when the restart went wrong.)
    const std::string written = flow().preferencesBytes("Default");
    world->quitChromium();
    EXPECT_NE(flow().preferencesBytes("Default"), written);
    const Json rules = rulesOf(flow().preferences("Default"));
    for (const auto& pattern : {"https://pasarela.clave.gob.es:443,*", "https://pasarela-ident.clave.gob.es:443,*"})
        EXPECT_EQ(rules.value(pattern, Json()), ruleFor("LUIS PEREZ GARCIA", "Vorrel Test Issuer")) << pattern;
}

TEST_F(ChromiumTest, SeparatedProfileOpensFromItsOwnDataDirectoryWithItsTabAndTakesALaterCertificate) {
    flow().addChromeProfiles({{"Default", "Personal"}, {"Profile 1", "Oficina"}});
    flow().writePairedRecord({{kP1, "Profile 1"}}, {{"isolationRequested", true}});
    world->startChromium("Profile 1", {ChromiumWorld::identificationUrl("/tramite")});
    ASSERT_TRUE(world->nextVisit(kIdentificationHost, "/tramite"));
    world->awaitSessionRecorded(flow().chromeRoot() / "Profile 1", ChromiumWorld::identificationUrl("/tramite"));

    flow().panel.setRestart(true);
    ASSERT_EQ(flow().run("check"), 0) << flow().terminal().joined();
    const Path own = flow().isolatedRoot() / kP1;
    const auto separated = world->awaitInstanceOn(own);
    ASSERT_TRUE(separated) << "no Chromium on " << own;
    const auto arguments = ChromiumWorld::commandLineOf(*separated);
    for (const std::string expected : {"--profile-directory=Profile 1", "--restore-last-session"})
        EXPECT_EQ(std::count(arguments.begin(), arguments.end(), expected), 1) << expected;
    const auto shared = world->awaitInstanceOn(flow().chromeRoot());
    EXPECT_TRUE(shared) << "the profile left behind is reopened in the shared data directory";
    // The tab it had open before, restored from the moved profile by its own Chromium.
    const auto back = world->nextVisit(kIdentificationHost, "/tramite", 1);
    ASSERT_TRUE(back);
    EXPECT_FALSE(back->fingerprint);
    // Its reduced Local State, as Chromium runs on it: only its own profile.
    const Json localState = core::parseJson(testing::readFile(own / "Local State"));
    EXPECT_EQ(localState["profile"]["info_cache"].size(), 1u);
    EXPECT_TRUE(localState["profile"]["info_cache"].contains("Profile 1"));
    EXPECT_EQ(localState["profile"]["info_cache"]["Profile 1"].value("name", ""), "Oficina");

    // A certificate assigned afterwards: only the separated profile restarts, and presents it.
    flow().setPlan(Json::array({flow().assign(kP1, "cert-a", "LUIS PEREZ GARCIA")}));
    flow().panel.setRestart(true, "restart-2");
    ASSERT_EQ(flow().run("check"), 0) << flow().terminal().joined();
    const auto signedIn = world->nextVisit(kIdentificationHost, "/tramite", 2);
    ASSERT_TRUE(signedIn);
    EXPECT_EQ(signedIn->fingerprint.value_or(""), flow().fingerprintOf("cert-a"));
    EXPECT_NE(world->awaitInstanceOn(own), separated);
    EXPECT_EQ(world->awaitInstanceOn(flow().chromeRoot()), shared);
}

// A move made to fail once Chromium has quit: nothing moves and Chromium reopens on the shared
// data directory, where it rewrites Local State within seconds, as it does at every start. (The
// first move is the one that fails: Chromium's helper processes may still write into the
// profile's folder for a moment after Chromium has gone from the running applications, which
// brings a moved folder back as a shell of caches; see the README.) A later pass, with the panel's go-ahead, separates from that Local State, and Chromium
// shows each profile from its own data directory.
TEST_F(ChromiumTest, AFailedMoveReopensChromiumAndALaterPassSeparatesFromTheLocalStateItRewrote) {
    flow().addChromeProfiles({{"Default", "Personal"}, {"Profile 1", "Oficina"}, {"Profile 2", "Casa"}});
    flow().writePairedRecord({{kP1, "Profile 1"}, {kP2, "Profile 2"}}, {{"isolationRequested", true}});
    world->startChromium("Profile 1", {ChromiumWorld::identificationUrl("/tramite")});
    ASSERT_TRUE(world->nextVisit(kIdentificationHost, "/tramite"));
    world->awaitSessionRecorded(flow().chromeRoot() / "Profile 1", ChromiumWorld::identificationUrl("/tramite"));

    const Path journal = flow().support() / "profile-migration-backup.json";
    const Path sharedLocalState = flow().chromeRoot() / "Local State";
    std::string journaled;  // the Local State the move began from, as Chromium left it at its quit
    int moves = 0;
    flow().files().onMutation = [&](const std::string& what) {
        if (!what.starts_with("move ") || ++moves != 1) return;
        journaled = core::decodeBase64(core::parseJson(testing::readFile(journal))["localState"].get<std::string>()).value();
        throw platform::FileError("injected failure: " + what);
    };
    flow().panel.setRestart(true, "mig-1");
    EXPECT_EQ(flow().run("check"), 1);
    flow().files().onMutation = nullptr;
    ASSERT_FALSE(journaled.empty()) << "the move was not made to fail";

    EXPECT_TRUE(world->awaitInstanceOn(flow().chromeRoot())) << "Chromium is open again on the shared data directory";
    EXPECT_FALSE(std::filesystem::exists(journal));
    EXPECT_FALSE(flow().record().contains("isolationMoving"));
    EXPECT_TRUE(std::filesystem::exists(flow().chromeRoot() / "Profile 1" / "Preferences"));
    ASSERT_TRUE(world->awaitRewritten(sharedLocalState, journaled)) << "Chromium did not rewrite its Local State";

    flow().panel.clearRequests();
    flow().panel.setRestart(true, "mig-2");
    ASSERT_EQ(flow().run("check"), 0) << flow().terminal().joined();
    EXPECT_EQ(flow().panel.paths(), (std::vector<std::string>{"/restart", "/restart/mig-2/closing", "/restart/mig-2/finished",
                                                              "/plan", "/plan"}));
    for (const auto& [id, folder, name] : {std::tuple{kP1, "Profile 1", "Oficina"}, std::tuple{kP2, "Profile 2", "Casa"}}) {
        const Path own = flow().isolatedRoot() / id;
        const auto instance = world->awaitInstanceOn(own);
        ASSERT_TRUE(instance) << "no Chromium on " << own;
        const auto arguments = ChromiumWorld::commandLineOf(*instance);
        EXPECT_EQ(std::count(arguments.begin(), arguments.end(), std::string("--profile-directory=") + folder), 1);
        const Json localState = core::parseJson(testing::readFile(own / "Local State"));
        EXPECT_EQ(localState["profile"]["info_cache"].size(), 1u) << own;
        EXPECT_EQ(localState["profile"]["info_cache"][folder].value("name", ""), name) << own;
        EXPECT_FALSE(std::filesystem::exists(flow().chromeRoot() / folder));
    }
    EXPECT_TRUE(world->awaitInstanceOn(flow().chromeRoot())) << "the profile left behind is reopened in the shared data directory";
    // The tab comes back from the moved profile, in its own Chromium.
    EXPECT_TRUE(world->nextVisit(kIdentificationHost, "/tramite", 1));
}

TEST_F(ChromiumTest, ReleaseTakesTheCertificateAwayFromChromiumAndGivesBackTheUsersOwnRule) {
    // The person's own certificate, in the keychain before the agent came, and their own rule.
    testing::TestAuthority ownAuthority("Usuario CA");
    const testing::TestIdentity own = ownAuthority.issueClient("USUARIO PROPIO");
    {
        platform::posix::PosixFiles files;
        platform::sim::SimKeychain keychain(files, flow().home());
        platform::ImportedItems added;
        // As Keychain Access takes it on the simulated macOS 13: a form that macOS reads.
        ASSERT_EQ(keychain.importPkcs12(testing::pkcs12(own, "own", testing::Pkcs12Form::tripleDes), "own",
                                        platform::Access{}, added),
                  0);
    }
    Json preferences = core::parseJson(FlowMac::fixturePreferences());
    for (const auto& pattern : {"https://pasarela.clave.gob.es:443,*", "https://pasarela-ident.clave.gob.es:443,*"})
        preferences["profile"]["content_settings"]["exceptions"]["auto_select_certificate"][pattern] =
            ruleFor("USUARIO PROPIO", "Usuario CA");
    flow().addChromeProfiles({{"Default", "Personal", preferences}});
    flow().writePairedRecord({{kP1, "Default"}});

    flow().setPlan(Json::array({flow().assign(kP1, "cert-a", "LUIS PEREZ GARCIA")}));
    ASSERT_EQ(flow().run("check"), 0) << flow().terminal().joined();
    const std::string a = flow().fingerprintOf("cert-a");
    world->startChromium("Default", onBothHosts("/antes"));
    EXPECT_EQ(presented("/antes"), twice(a));
    world->quitChromium();

    flow().setPlan(Json::array(), Json::array({flow().releaseOf(kP1, "cert-a")}));
    ASSERT_EQ(flow().run("check"), 0) << flow().terminal().joined();
    EXPECT_EQ(flow().panel.bodies("/released").size(), 1u);
    EXPECT_EQ(world->keychainFingerprints(), (std::vector<std::string>{own.fingerprint}));

    world->startChromium("Default", onBothHosts("/despues"));
    EXPECT_EQ(world->nssBridgedFingerprints(), (std::vector<std::string>{own.fingerprint}));
    EXPECT_EQ(presented("/despues"), twice(own.fingerprint));
}

}  // namespace
}  // namespace vorrel::chromium_tests
