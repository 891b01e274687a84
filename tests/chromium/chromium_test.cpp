// The agent's whole job seen from a real Chromium: what Chromium presents to the Cl@ve gateways
// after the agent's work, what it opens after a separation, what it brings back after the
// agent's restart and what it keeps of the agent's rules once it has rewritten its own files.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "chromium_world.hpp"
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

}  // namespace
}  // namespace vorrel::chromium_tests
