// The separation of profiles end to end: "check" and "sync" agree it with the HTTPS test panel,
// quit the simulated Chrome, move the profiles, make the launchers and reopen every profile in
// its own instance; afterwards a certificate change restarts only the profile concerned.

#include <gtest/gtest.h>

#include <algorithm>

#include "flow_fixture.hpp"

namespace vorrel::flows {
namespace {

const std::string kP1 = "11111111-1111-4111-8111-111111111111";
const std::string kP2 = "22222222-2222-4222-8222-222222222222";
const std::string kPendingLine =
    "Separación pendiente. Esperamos a que se guarden las búsquedas y terminen las confirmaciones de cita. "
    "El asistente continuará automáticamente.";
const std::string kSeparatedLine =
    "Perfiles separados. Abre cada perfil desde Aplicaciones > Vorrel Profiles. Cada certificado se cambiará "
    "reiniciando únicamente su perfil.";

using CommandLines = std::vector<std::vector<std::string>>;

class SeparationFlowTest : public ::testing::Test {
protected:
    std::vector<std::string> ownInstance(const std::string& id, const std::string& folder) const {
        return {"--user-data-dir=" + (flow.isolatedRoot() / id).string(), "--profile-directory=" + folder,
                "--restore-last-session"};
    }
    std::vector<std::string> sharedInstance() const {
        return {"--user-data-dir=" + flow.chromeRoot().string(), "--restore-last-session"};
    }
    bool separated(const std::string& id, const std::string& folder) const {
        return std::filesystem::exists(flow.isolatedRoot() / id / folder / "Preferences") &&
               !std::filesystem::exists(flow.chromeRoot() / folder);
    }
    std::filesystem::path launcher(const std::string& name) const {
        return flow.home() / "Applications/Vorrel Profiles" / ("Vorrel · " + name + ".app");
    }
    std::vector<std::string> panelPaths() const { return flow.panel.paths(); }
    // The running instance on the separated data directory of `id`, or on the shared one.
    std::optional<std::int32_t> runningInstance(const std::optional<std::string>& id) {
        const std::string switch_ = "--user-data-dir=" + (id ? flow.isolatedRoot() / *id : flow.chromeRoot()).string();
        const auto running = flow.chromeInstances();
        std::optional<std::int32_t> found;
        for (const Json& event : flow.chromeEvents()) {
            const auto arguments = event.value("arguments", std::vector<std::string>{});
            const std::int32_t pid = event.value("pid", 0);
            if (event.value("event", "") == "start" && !arguments.empty() && arguments[0] == switch_ &&
                std::find(running.begin(), running.end(), pid) != running.end())
                found = pid;
        }
        return found;
    }

    FlowMac flow;
};

TEST_F(SeparationFlowTest, AgreedWithThePanelThenACertificateChangeRestartsOnlyItsProfile) {
    flow.addChromeProfiles({{"Default", "Persona"}, {"Profile 1", "Trabajo"}, {"Profile 2", "Casa"}});
    flow.writePairedRecord({{kP1, "Profile 1"}, {kP2, "Profile 2"}}, Json{{"isolationRequested", true}});
    const std::int32_t shared = flow.startChrome();

    // The panel is not ready: nothing moves, Chrome stays, the profiles are not synchronized.
    flow.panel.setRestart(false);
    ASSERT_EQ(flow.run("check"), 0) << flow.terminal().joined();
    EXPECT_EQ(flow.terminal().output, std::vector<std::string>{kPendingLine});
    EXPECT_EQ(panelPaths(), std::vector<std::string>{"/restart"});
    EXPECT_EQ(flow.panel.bodies("/restart"), std::vector<Json>{(Json{{"scope", "migration"}})});
    EXPECT_EQ(flow.chromeInstances(), std::vector<std::int32_t>{shared});
    EXPECT_EQ(flow.record()["chromeRestartMode"], "migration");
    EXPECT_FALSE(flow.record().contains("isolationMoving"));
    EXPECT_FALSE(std::filesystem::exists(flow.isolatedRoot()));

    // The panel agrees on the next pass.
    flow.panel.clearRequests();
    flow.terminal().output.clear();
    flow.panel.setRestart(true, "mig-1");
    ASSERT_EQ(flow.run("check"), 0) << flow.terminal().joined();

    const auto paths = panelPaths();
    ASSERT_GE(paths.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(paths.begin(), paths.begin() + 3),
              (std::vector<std::string>{"/restart", "/restart/mig-1/closing", "/restart/mig-1/finished"}));
    EXPECT_EQ(flow.panel.bodies("/restart"), std::vector<Json>{(Json{{"scope", "migration"}})});
    EXPECT_EQ(std::count(paths.begin(), paths.end(), "/plan"), 2) << "each separated profile is synchronized";
    EXPECT_EQ(std::count(flow.terminal().output.begin(), flow.terminal().output.end(), kSeparatedLine), 1);

    EXPECT_TRUE(separated(kP1, "Profile 1"));
    EXPECT_TRUE(separated(kP2, "Profile 2"));
    EXPECT_TRUE(std::filesystem::exists(flow.chromeRoot() / "Default" / "Preferences"));
    EXPECT_TRUE(std::filesystem::exists(flow.support() / "profile-migration-backup.json"));
    EXPECT_TRUE(std::filesystem::exists(launcher("Trabajo") / "Contents/MacOS/launch"));
    EXPECT_TRUE(std::filesystem::exists(launcher("Casa") / "Contents/Info.plist"));

    const auto instances = flow.chromeInstances();
    EXPECT_EQ(std::count(instances.begin(), instances.end(), shared), 0) << "Chrome was not quit";
    EXPECT_EQ(flow.chromeCommandLines(),
              (CommandLines{ownInstance(kP1, "Profile 1"), ownInstance(kP2, "Profile 2"), sharedInstance()}));

    Json record = flow.record();
    EXPECT_EQ(record["isolationVersion"], 1);
    EXPECT_EQ(record["profileNames"], (Json{{kP1, "Trabajo"}, {kP2, "Casa"}}));
    for (const char* key : {"isolationMoving", "chromeRestartId", "chromeRestartMode", "chromeRestartProfile"})
        EXPECT_FALSE(record.contains(key)) << key;

    // A certificate for the first profile: only its own Chrome is asked for and restarted.
    const auto first = runningInstance(kP1);
    const auto second = runningInstance(kP2);
    const auto sharedAgain = runningInstance(std::nullopt);
    ASSERT_TRUE(first && second && sharedAgain);
    flow.setPlan(Json::array({flow.assign(kP1, "c1", "ANA GARCIA")}));
    flow.panel.clearRequests();
    flow.panel.setRestart(true, "r-2");
    ASSERT_EQ(flow.run("sync"), 0) << flow.terminal().joined();

    EXPECT_EQ(flow.panel.bodies("/restart"), std::vector<Json>{(Json{{"scope", "profile"}, {"profileIds", {kP1}}})});
    EXPECT_EQ(flow.chromeInstances().size(), 3u);
    EXPECT_NE(runningInstance(kP1), first) << "the first profile's Chrome was not restarted";
    EXPECT_EQ(runningInstance(kP2), second) << "the second profile's Chrome was restarted";
    EXPECT_EQ(runningInstance(std::nullopt), sharedAgain) << "the shared Chrome was restarted";
    EXPECT_EQ(flow.chromeStarts().back(), ownInstance(kP1, "Profile 1"));
    EXPECT_EQ(flow.record()["installed"], (Json{{kP1, "c1"}}));
    EXPECT_FALSE(flow.record().contains("chromeRestartId"));
}

// With Chrome closed the separation needs no agreement: one pass, no restart request, and with
// no profile left behind the shared Chrome is not started.
TEST_F(SeparationFlowTest, WithChromeClosedItRunsInOnePassAndLeavesTheSharedChromeClosed) {
    flow.addChromeProfiles({{"Profile 1", "Trabajo"}, {"Profile 2", "Casa"}});
    flow.writePairedRecord({{kP1, "Profile 1"}, {kP2, "Profile 2"}}, Json{{"isolationRequested", true}});

    ASSERT_EQ(flow.run("sync"), 0) << flow.terminal().joined();

    EXPECT_EQ(panelPaths(), (std::vector<std::string>{"/plan", "/plan"}));
    EXPECT_TRUE(flow.terminal().output.empty()) << "the periodic pass prints nothing";
    EXPECT_TRUE(separated(kP1, "Profile 1"));
    EXPECT_TRUE(separated(kP2, "Profile 2"));
    EXPECT_EQ(flow.chromeStarts(), (CommandLines{ownInstance(kP1, "Profile 1"), ownInstance(kP2, "Profile 2")}));
    const Json localState = core::parseJson(testing::readFile(flow.chromeRoot() / "Local State"));
    EXPECT_TRUE(localState["profile"]["info_cache"].empty());
    EXPECT_EQ(flow.record()["isolationVersion"], 1);
}

}  // namespace
}  // namespace vorrel::flows
