// Pairing runs end to end here: the real profile discovery, matching, installation and first
// synchronization, with the panel, launchctl, Chrome's running instances and the terminal
// faked. The first synchronization finds Chrome open and the panel not ready for the
// separation's restart, so it ends quietly after one request.

#include "setup/pairing.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/messages.hpp"
#include "core/record.hpp"
#include "testing/test_context.hpp"

namespace vorrel::setup {
namespace {

using core::Json;
using platform::Path;
using testing::readFile;
using testing::writeFile;

// Sorting by id gives another order than sorting by label in the tests that use all five: there
// kP5 is labelled "Alfa" and comes first, while kP1 is "Perfil 10" and comes last. Keep that
// mismatch when editing labels, or the ordering test stops telling the two apart.
constexpr const char* kP1 = "11111111-1111-4111-8111-111111111111";
constexpr const char* kP2 = "22222222-2222-4222-8222-222222222222";
constexpr const char* kP3 = "33333333-3333-4333-8333-333333333333";
constexpr const char* kP4 = "44444444-4444-4444-8444-444444444444";
constexpr const char* kP5 = "55555555-5555-4555-8555-555555555555";

// The expected lines are built from the constants in core::messages, so these tests check which
// lines appear and in what order, not their wording. They are std::string because they are
// compared with whole output lines. kManualDialogue further down copies some of them during static
// initialization, so they have to stay above it.
const std::string kTitle = std::string(core::messages::kTitleLine);
const std::string kCodePrompt = std::string(core::messages::kCodePrompt);
const std::string kAllAutomatic = std::string(core::messages::kAllAutomaticLine);
const std::string kNumberPrompt = std::string(core::messages::kNumberPrompt);
const std::string kInstalled =
    std::string(core::messages::kRuntimeInstalledLine);
const std::string kPaired =
    std::string(core::messages::kPairedLine);
const std::string kUpdate = std::string(core::messages::kUpdateLine);
const std::string kWithdrawn = std::string(core::messages::kWithdrawnLine);

// Leaves out "machine", which is why the expected lines for these profiles are built with an empty
// machine name.
Json panelProfile(const std::string& id, const std::string& label) { return {{"id", id}, {"label", label}}; }

// A Mac being paired: its panel answers "/enroll" with `enrollReply`, and the record is
// captured as it stood when the installation began.
struct PairingMac {
    // The handlers installed here capture `this`, so a PairingMac must stay where it was
    // constructed: a copy or a move would leave them answering from the old object.
    PairingMac() {
        writeFile(mac.executable, "agent executable");
        // Chrome is open: the separation that every pairing requests waits for the panel.
        mac.fakeApplications().running.push_back({900, "com.google.Chrome"});
        mac.fakePanel().handler = [this](const panel::FakeClient::Request& request) { return answer(request); };
        // Each installation runs launchctl four times. The first run captures the record and the
        // later ones leave it alone, so after a second installation in the same test
        // `recordAtInstallation` still shows the record of the first. A test that replaces this
        // handler loses the capture.
        mac.recordedChildren().handler = [this](const Path&, const std::vector<std::string>&) {
            // The record as the installation found it, before the synchronization changes it.
            if (!recordAtInstallation) recordAtInstallation = core::parseJson(readFile(configPath()));
            return 0;
        };
    }

    // The order of the checks matters. "/enroll" is answered first, so neither a revoked token nor
    // a failing path can disturb an enrollment. `revokedToken` is tested for a value before the
    // comparison because two empty optionals are equal: without that test, a request carrying no
    // token would be refused whenever no token is revoked.
    Json answer(const panel::FakeClient::Request& request) {
        if (request.path == "/enroll") return enrollReply;
        if (revokedToken && request.token == revokedToken) throw core::failure(core::ErrorCode::pairingError);
        if (failingPath && request.path == *failingPath) throw core::failure(core::ErrorCode::connectionError);
        if (request.path == "/restart") return {{"ready", false}};
        return Json::object();
    }

    // Chrome's default data directory with these (folder, display name) profiles, each with a
    // "Preferences" file.
    void chromeProfiles(const std::vector<std::pair<std::string, std::string>>& profiles) {
        // Starts as an explicit object, so that an empty list of profiles would still give an
        // "info_cache" object rather than null.
        Json cache = Json::object();
        for (const auto& [folder, name] : profiles) {
            cache[folder] = {{"name", name}};
            writeFile(chromeRoot() / folder / "Preferences", "{}");
        }
        writeFile(chromeRoot() / "Local State", core::serialize(Json{{"profile", {{"info_cache", cache}}}}));
    }
    Path chromeRoot() { return mac.home / core::kChromeFolder; }
    Path configPath() { return mac.home / core::kSupportFolder / "config.json"; }
    // Writes the JSON as given, without going through core::Record, so a test can store fields of
    // the wrong type, such as a numeric token or a mapping that is text.
    void writeRecord(const Json& record) { writeFile(configPath(), core::serialize(record)); }
    // Lines are added to those already queued, so several calls build one dialogue. Once the queue
    // is used up, the next prompt meets the end of input.
    void input(const std::vector<std::string>& lines) {
        for (const auto& line : lines) mac.terminal.addInput(line);
    }
    // "" on success, the failure's code otherwise.
    std::string runSetup() {
        // Turning the failure into its wire code lets a test compare success and failure with one
        // string, and keeps an expected exception from ending the test before the state left
        // behind is checked.
        try {
            setup(mac.context());
        } catch (...) {
            return core::wireText(core::codeOf(std::current_exception()));
        }
        return "";
    }
    // Used for successful runs, where the synchronization follows the installation and its output
    // is not pinned down. The count is capped at the size of the output, so a dialogue that is too
    // short shows up as a mismatch instead of a read past the end.
    std::vector<std::string> firstLines(std::size_t count) {
        const auto& output = mac.terminal.output;
        return {output.begin(), output.begin() + static_cast<std::ptrdiff_t>(std::min(count, output.size()))};
    }
    bool printed(const std::string& line) {
        return std::find(mac.terminal.output.begin(), mac.terminal.output.end(), line) != mac.terminal.output.end();
    }
    bool requested(const std::string& path) {
        for (const auto& request : mac.fakePanel().requests)
            if (request.path == path) return true;
        return false;
    }

    testing::TestMac mac;
    // With its empty "profiles" this reply is refused as "pairing_error", so a test that expects
    // pairing to succeed has to fill in the list.
    Json enrollReply = {{"token", "new-token"}, {"id", "agent-7"}, {"profiles", Json::array()}};
    // A request with this token fails as "pairing_error", which is how the update learns that the
    // pairing was withdrawn. "/enroll" is exempt.
    std::optional<std::string> revokedToken;
    // A request to this path fails as "connection_error". It has no effect on "/enroll", which is
    // answered before this is looked at.
    std::optional<std::string> failingPath;
    // Stays empty when no child process was started, so tests assert that it has a value before
    // reading it.
    std::optional<Json> recordAtInstallation;
};

// The fixture is itself a PairingMac, so tests call its helpers directly. A test that needs a
// second, untouched Mac creates a separate PairingMac named `run`.
class PairingTest : public ::testing::Test, public PairingMac {};

// The support folder holds the token: one planted as a link elsewhere is not written through,
// whether the Mac is paired anew or updated.
TEST_F(PairingTest, ASupportFolderPlantedAsALinkIsNotWrittenThrough) {
    chromeProfiles({{"Profile 1", "1"}});
    enrollReply["profiles"] = {panelProfile(kP1, "Perfil 1")};
    const Path elsewhere = mac.home / "elsewhere";
    std::filesystem::create_directories(elsewhere);
    // Creating a symbolic link does not create the folders above it, so the parent of the support
    // folder has to exist first.
    std::filesystem::create_directories((mac.home / core::kSupportFolder).parent_path());
    std::filesystem::create_directory_symlink(elsewhere, mac.home / core::kSupportFolder);
    // The unpaired pass has to come first: the paired pass puts a record behind the link, and it
    // would still be there afterwards. A string token with one tie is enough for the Mac to count
    // as paired.
    for (const bool paired : {false, true}) {
        if (paired) writeFile(elsewhere / "config.json", core::serialize(Json{{"token", "t"}, {"mapping", {{kP1, "Profile 1"}}}}));
        // Entries behind the link before the run: 0 in the unpaired pass and 1, config.json, in
        // the paired pass. The same number afterwards means that nothing was added there.
        const auto before = std::distance(std::filesystem::directory_iterator(elsewhere), std::filesystem::directory_iterator());
        // A code is queued in both passes, so the failure cannot come from the end of input, which
        // would be reported as "pairing_error".
        input({"CODE"});
        EXPECT_EQ(runSetup(), "installation_error") << paired;
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(elsewhere), std::filesystem::directory_iterator()), before);
        EXPECT_FALSE(requested("/enroll"));
        if (paired) {
            // The count above would not notice an existing file being overwritten, so the content
            // is compared too.
            EXPECT_EQ(readFile(elsewhere / "config.json"),
                      core::serialize(Json{{"token", "t"}, {"mapping", {{kP1, "Profile 1"}}}}));
        }
    }
}

// The names "1" and "2" are not equal to the labels "Perfil 1" and "Perfil 2", so the ties rest on
// the number. The panel lists "Perfil 2" first, yet the dialogue shows "Perfil 1" first, because
// profiles are handled in the order of their labels.
TEST_F(PairingTest, NumberedProfilesAreTiedAutomaticallyWithoutAQuestion) {
    chromeProfiles({{"Profile 1", "1"}, {"Profile 2", "2"}});
    enrollReply["profiles"] = {{{"id", kP2}, {"label", "Perfil 2"}, {"machine", "Mac de Ana"}},
                               panelProfile(kP1, "Perfil 1")};
    // The spaces and the tab around the code are stripped before it is sent: the request body
    // below holds exactly "K7Q-42".
    input({"  K7Q-42 \t"});

    ASSERT_EQ(runSetup(), "");

    EXPECT_EQ(firstLines(9), (std::vector<std::string>{
                                 kTitle,
                                 kCodePrompt,
                                 kAllAutomatic,
                                 core::messages::remoteProfileLine("", "Perfil 1"),
                                 core::messages::automaticLine("1"),
                                 core::messages::remoteProfileLine("Mac de Ana", "Perfil 2"),
                                 core::messages::automaticLine("2"),
                                 kInstalled,
                                 kPaired,
                             }));
    EXPECT_FALSE(printed(kNumberPrompt));

    const auto& enroll = mac.fakePanel().requests.at(0);
    EXPECT_EQ(enroll.path, "/enroll");
    // There is no token yet at enrollment; the panel's reply supplies the one that the next
    // request carries.
    EXPECT_EQ(enroll.token, std::nullopt);
    ASSERT_TRUE(enroll.body);
    EXPECT_EQ(*enroll.body, (Json{{"code", "K7Q-42"}}));

    ASSERT_TRUE(recordAtInstallation);
    // The record is compared whole, so a key added to a freshly paired record has to be added here
    // as well.
    EXPECT_EQ(*recordAtInstallation, (Json{
                                         {"isolationRequested", true},
                                         {"token", "new-token"},
                                         {"agentId", "agent-7"},
                                         {"mapping", {{kP1, "Profile 1"}, {kP2, "Profile 2"}}},
                                         {"installed", Json::object()},
                                         {"ownedCertificates", Json::array()},
                                         {"previousRules", Json::object()},
                                         {"previousOriginRules", Json::object()},
                                         {"chromeAuthorizations", Json::object()},
                                         {"authorizationNeedsAttention", Json::array()},
                                         {"profileFingerprints", Json::object()},
                                     }));
    // Installed, then synchronized with the new token.
    EXPECT_EQ(mac.recordedChildren().runs.size(), 4u);
    // An assertion rather than an expectation, because `at(1)` on the next line would throw if the
    // synchronization had sent no request.
    ASSERT_GT(mac.fakePanel().requests.size(), 1u);
    EXPECT_EQ(mac.fakePanel().requests.at(1).token, "new-token");
}

// Chrome lists Alfa (1), Beta (2), Gamma (3); the panel's "alfa" takes Alfa by name, so "Zeta"
// is asked for with positions 2 and 3 only.
struct ManualChoiceMac : PairingMac {
    // Profiles are written out of order to show that positions follow the display names: Alfa is 1
    // ("Default"), Beta is 2 ("Profile 1") and Gamma is 3 ("Profile 2"). The stored record has a
    // numeric token and no mapping, so the Mac is treated as unpaired, and its "custom" key
    // reveals whether a failed pairing touched the file.
    ManualChoiceMac() {
        chromeProfiles({{"Profile 2", "Gamma"}, {"Default", "Alfa"}, {"Profile 1", "Beta"}});
        enrollReply["profiles"] = {panelProfile(kP1, "Zeta"), panelProfile(kP2, "alfa")};
        writeRecord({{"token", 3}, {"custom", "kept while pairing fails"}});
    }
};

// The dialogue up to the number prompt. Profiles keep their position once another is taken: with
// Alfa tied, the list starts at 2 instead of being renumbered. The line announcing that everything
// was tied automatically is absent, since "Zeta" needs an answer.
const std::vector<std::string> kManualDialogue = {
        kTitle,
        kCodePrompt,
        core::messages::remoteProfileLine("", "alfa"),
        core::messages::automaticLine("Alfa"),
        core::messages::remoteProfileLine("", "Zeta"),
        "2. Beta",
        "3. Gamma",
        kNumberPrompt,
};

// A leading plus sign and leading zeros are accepted: "+2" and "2" both choose Beta, folder
// "Profile 1", while "3" and "003" both choose Gamma, folder "Profile 2".
TEST(ManualChoiceTest, ValidAnswersChooseByPosition) {
    const std::vector<std::pair<std::string, std::string>> answers = {
        {"+2", "Profile 1"}, {"2", "Profile 1"}, {"3", "Profile 2"}, {"003", "Profile 2"}};
    for (const auto& [answer, folder] : answers) {
        SCOPED_TRACE("answer '" + answer + "'");
        ManualChoiceMac run;
        run.input({"CODE", answer});
        ASSERT_EQ(run.runSetup(), "");
        EXPECT_EQ(run.firstLines(10), [&] {
            auto lines = kManualDialogue;
            lines.push_back(kInstalled);
            lines.push_back(kPaired);
            return lines;
        }());
        ASSERT_TRUE(run.recordAtInstallation);
        EXPECT_EQ((*run.recordAtInstallation)["mapping"], (Json{{kP1, folder}, {kP2, "Default"}}));
    }
}

TEST(ManualChoiceTest, AnyOtherAnswerEndsWithoutASecondPromptAndLeavesTheRecord) {
    // Unlike the pairing code, this answer is not trimmed, so " 2" and "2 " are refused. 0, -1 and
    // 4 fall outside positions 1 to 3, and 1 is in range but taken. The twenty-digit values do not
    // fit in 64 bits and must be refused, not wrapped round to a valid position.
    const std::vector<std::optional<std::string>> answers = {
        " 2", "2 ", "", "0", "-1", "4", "1" /* Alfa, already tied */, "2a", "+", "+-2", "2.0",
        "99999999999999999999", "-99999999999999999999", std::nullopt /* end of input */};
    for (const auto& answer : answers) {
        SCOPED_TRACE(answer ? "answer '" + *answer + "'" : "end of input");
        ManualChoiceMac run;
        const std::string before = readFile(run.configPath());
        run.input({"CODE"});
        // The extra "2" is a valid answer. If the prompt were repeated after a bad one, it would
        // be read and the pairing would succeed, so this line is what makes a second prompt
        // visible.
        if (answer) run.input({*answer, "2"});
        EXPECT_EQ(run.runSetup(), "profile_error");
        EXPECT_EQ(run.mac.terminal.output, kManualDialogue);
        EXPECT_EQ(readFile(run.configPath()), before);
        EXPECT_TRUE(run.mac.recordedChildren().runs.empty());
        // By this point the code has already been sent, so one "/enroll" is expected. Nothing is
        // installed or synchronized after it.
        EXPECT_EQ(run.mac.fakePanel().paths(), std::vector<std::string>{"/enroll"});
    }
}

TEST_F(PairingTest, ProfilesAreAskedInFinderOrderOfTheirLabels) {
    // No name or number matches, so every profile is asked for.
    chromeProfiles({{"Default", "Uno"}, {"Profile 1", "Dos"}, {"Profile 2", "Tres"}, {"Profile 3", "Cuatro"},
                    {"Profile 4", "Cinco"}});
    // The expected order is Alfa, Igual, igual, perfil 9, Perfil 10: case is ignored, and digits
    // compare as numbers, so 9 comes before 10. "Igual" and "igual" keep the order in which the
    // panel sent them. The numeric "machine" is not an error; its line is printed as if there were
    // no machine.
    enrollReply["profiles"] = {panelProfile(kP1, "Perfil 10"), panelProfile(kP2, "Igual"),
                               panelProfile(kP3, "perfil 9"), panelProfile(kP4, "igual"),
                               {{"id", kP5}, {"label", "Alfa"}, {"machine", 7}}};
    // The first "1" ties Alfa to Cinco. The second list then begins at 2, so the same answer is
    // refused although it was valid a moment before.
    input({"CODE", "1", "1" /* Cinco, already used */});
    EXPECT_EQ(runSetup(), "profile_error");
    EXPECT_EQ(mac.terminal.output, (std::vector<std::string>{
                                       kTitle, kCodePrompt, core::messages::remoteProfileLine("", "Alfa"), "1. Cinco", "2. Cuatro",
                                       "3. Dos", "4. Tres", "5. Uno", kNumberPrompt, core::messages::remoteProfileLine("", "Igual"),
                                       "2. Cuatro", "3. Dos", "4. Tres", "5. Uno", kNumberPrompt}));

    PairingMac run;
    run.chromeProfiles({{"Default", "Uno"}, {"Profile 1", "Dos"}, {"Profile 2", "Tres"}, {"Profile 3", "Cuatro"},
                        {"Profile 4", "Cinco"}});
    run.enrollReply = enrollReply;
    // Each answer takes the profile at its own position in Cinco, Cuatro, Dos, Tres, Uno. The
    // third answer, for "igual", is 3 and so chooses Dos, which is folder "Profile 1".
    run.input({"CODE", "1", "2", "3", "4", "5"});
    ASSERT_EQ(run.runSetup(), "");
    // Keeps just the lines that announce a panel profile, which leaves the order of the questions
    // without the lists and prompts between them.
    std::vector<std::string> remoteLines;
    for (const auto& line : run.mac.terminal.output)
        if (line.rfind(std::string(core::messages::kRemotePrefix), 0) == 0) remoteLines.push_back(line);
    EXPECT_EQ(remoteLines, (std::vector<std::string>{core::messages::remoteProfileLine("", "Alfa"), core::messages::remoteProfileLine("", "Igual"),
                                                     core::messages::remoteProfileLine("", "igual"), core::messages::remoteProfileLine("", "perfil 9"),
                                                     core::messages::remoteProfileLine("", "Perfil 10")}));
    ASSERT_TRUE(run.recordAtInstallation);
    EXPECT_EQ((*run.recordAtInstallation)["mapping"],
              (Json{{kP5, "Profile 4"}, {kP2, "Profile 3"}, {kP4, "Profile 1"}, {kP3, "Profile 2"}, {kP1, "Default"}}));
}

// "TRABAJO" ties to Chrome's "Trabajo" because names are matched without regard to case, so the
// code is the one input needed.
TEST_F(PairingTest, ARePairingKeepsTheCertificateStateAndDropsEverythingElse) {
    chromeProfiles({{"Default", "Trabajo"}});
    enrollReply = {{"token", "new-token"}, {"profiles", {panelProfile(kP1, "TRABAJO")}}};  // no "id"
    // Several values have unusual shapes on purpose, such as text in place of a list and null
    // rules. They must come through unchanged, which shows that re-pairing copies these keys
    // without interpreting them.
    const Json kept = {
        {"ownedCertificates", "not a list, kept as it is"},
        {"previousRules", {{"Default", nullptr}}},
        {"previousOriginRules", {{"Default", {{"https://pasarela.clave.gob.es:443,*", nullptr}}}}},
        {"chromeAuthorizations", {{std::string(64, 'a'), 1}}},
        {"authorizationNeedsAttention", {std::string(64, 'b')}},
        {"profileFingerprints", {{kP2, std::string(64, 'a')}}},
    };
    Json old = kept;
    // The empty mapping sends this Mac through pairing instead of the update, despite its valid
    // token. The remaining keys belong to the old pairing and must disappear or be reset.
    old.update(Json{{"token", "old-token"},  // a token without ties is no pairing
                    {"mapping", Json::object()},
                    {"agentId", "agent-1"},
                    {"installed", {{kP2, "certificate-9"}}},
                    {"ruleRevisions", {{kP2, 2}}},
                    {"isolationVersion", 1},
                    {"chromeRestartId", "restart-1"},
                    {"custom", true}});
    writeRecord(old);
    input({"CODE"});

    ASSERT_EQ(runSetup(), "");

    EXPECT_EQ(mac.terminal.output.at(0), kTitle);
    // What survives is the kept state plus five fresh keys. "agentId" becomes empty text because
    // the reply has no "id", and "installed" is emptied even though the old record listed a
    // certificate.
    Json expected = kept;
    expected.update(Json{{"isolationRequested", true},
                         {"token", "new-token"},
                         {"agentId", ""},
                         {"mapping", {{kP1, "Default"}}},
                         {"installed", Json::object()}});
    ASSERT_TRUE(recordAtInstallation);
    EXPECT_EQ(*recordAtInstallation, expected);
}

TEST(PairingRepliesTest, TheAgentIdIsStoredAsReceived) {
    // A null id is stored as null, which differs from a reply without any "id": that one is stored
    // as empty text.
    for (const Json& id : {Json(42), Json(nullptr), Json({{"nested", true}}), Json("agent-3")}) {
        SCOPED_TRACE(id.dump());
        PairingMac run;
        run.chromeProfiles({{"Default", "Trabajo"}});
        run.enrollReply = {{"token", "t"}, {"id", id}, {"profiles", {panelProfile(kP1, "Trabajo")}}};
        run.input({"CODE"});
        ASSERT_EQ(run.runSetup(), "");
        ASSERT_TRUE(run.recordAtInstallation);
        EXPECT_EQ((*run.recordAtInstallation)["agentId"], id);
    }
}

TEST(PairingRepliesTest, RefusedCodesAndRepliesLeaveTheRecord) {
    // `enrolled` tells whether the code got as far as the panel. It is false for the two cases
    // that fail on the input itself.
    struct Case {
        const char* name;
        std::vector<std::string> input;
        Json reply;
        std::string code;
        bool enrolled;
    };
    const Json good = {panelProfile(kP1, "Trabajo")};
    // A reply that is malformed as a whole gives "pairing_error", while an object in the list with
    // a missing or mistyped field gives "profile_error". The blank code includes a no-break space,
    // so trimming has to cover more than ASCII blanks.
    const std::vector<Case> cases = {
        {"end of input", {}, {{"token", "t"}, {"profiles", good}}, "pairing_error", false},
        {"blank code", {" \t\u00a0"}, {{"token", "t"}, {"profiles", good}}, "pairing_error", false},
        {"no token", {"CODE"}, {{"profiles", good}}, "pairing_error", true},
        {"token not a string", {"CODE"}, {{"token", 7}, {"profiles", good}}, "pairing_error", true},
        {"no profiles", {"CODE"}, {{"token", "t"}}, "pairing_error", true},
        {"profiles not a list", {"CODE"}, {{"token", "t"}, {"profiles", {{"id", kP1}}}}, "pairing_error", true},
        {"empty profiles", {"CODE"}, {{"token", "t"}, {"profiles", Json::array()}}, "pairing_error", true},
        {"a profile not an object",
         {"CODE"},
         {{"token", "t"}, {"profiles", {panelProfile(kP1, "Trabajo"), "Casa"}}},
         "pairing_error",
         true},
        {"a profile without a label",
         {"CODE"},
         {{"token", "t"}, {"profiles", {panelProfile(kP1, "Trabajo"), {{"id", kP2}}}}},
         "profile_error",
         true},
        {"a profile whose id is a number",
         {"CODE"},
         {{"token", "t"}, {"profiles", {{{"id", 5}, {"label", "Trabajo"}}}}},
         "profile_error",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PairingMac run;
        run.chromeProfiles({{"Default", "Trabajo"}});
        // A token next to a mapping that is not an object does not count as paired, so these runs
        // ask for a code instead of updating.
        run.writeRecord({{"token", "old"}, {"mapping", "not an object"}});
        const std::string before = readFile(run.configPath());
        run.enrollReply = c.reply;
        run.input(c.input);
        EXPECT_EQ(run.runSetup(), c.code);
        // No profile line is printed, even where the first profile is good and the second is not:
        // the list is checked in full before any tie is announced.
        EXPECT_EQ(run.mac.terminal.output, (std::vector<std::string>{kTitle, kCodePrompt}));
        EXPECT_EQ(run.mac.fakePanel().paths(), c.enrolled ? std::vector<std::string>{"/enroll"} : std::vector<std::string>{});
        EXPECT_EQ(readFile(run.configPath()), before);
        EXPECT_TRUE(run.mac.recordedChildren().runs.empty());
    }
}

TEST_F(PairingTest, AChosenProfileWithoutASafePreferencesFileIsRefused) {
    // Automatic tie to a profile whose folder has no "Preferences".
    chromeProfiles({{"Default", "Trabajo"}});
    std::filesystem::remove(chromeRoot() / "Default" / "Preferences");
    enrollReply["profiles"] = {panelProfile(kP1, "Trabajo")};
    input({"CODE"});
    EXPECT_EQ(runSetup(), "profile_error");
    EXPECT_FALSE(std::filesystem::exists(configPath()));

    // Manual choice of a profile folder that is a symbolic link.
    PairingMac run;
    run.chromeProfiles({{"Default", "Casa"}});
    // The real folder, with its "Preferences", is moved away and linked back. The file can still
    // be reached through the link, so the link itself is the reason for the refusal.
    std::filesystem::rename(run.chromeRoot() / "Default", run.mac.home / "elsewhere");
    std::filesystem::create_directory_symlink(run.mac.home / "elsewhere", run.chromeRoot() / "Default");
    run.enrollReply["profiles"] = {panelProfile(kP1, "Trabajo")};
    run.input({"CODE", "1"});
    EXPECT_EQ(run.runSetup(), "profile_error");
    // The linked profile is still offered in the list; it is refused once it has been chosen.
    EXPECT_TRUE(run.printed("1. Casa"));
    EXPECT_FALSE(std::filesystem::exists(run.configPath()));
}

TEST_F(PairingTest, AnUnreadableLocalStateEndsThePairing) {
    writeFile(chromeRoot() / "Local State", "{not json");
    enrollReply["profiles"] = {panelProfile(kP1, "Trabajo")};
    input({"CODE"});
    EXPECT_EQ(runSetup(), "profile_error");
    EXPECT_FALSE(std::filesystem::exists(configPath()));
}

// A string token and a non-empty mapping make this Mac paired, so setup takes the update path.
// "custom" tells the two outcomes apart: an update keeps it and a new pairing drops it.
class UpdateTest : public PairingTest {
protected:
    UpdateTest() {
        chromeProfiles({{"Default", "Trabajo"}});
        writeRecord({{"token", "old-token"}, {"mapping", {{kP1, "Default"}}}, {"custom", "kept"}});
        enrollReply["profiles"] = {panelProfile(kP1, "Trabajo")};
    }
};

// No input is queued, so any prompt for a code would meet the end of input and fail the run.
TEST_F(UpdateTest, APairedMacIsReinstalledAndSynchronizedWithoutACode) {
    ASSERT_EQ(runSetup(), "");

    EXPECT_EQ(firstLines(2), (std::vector<std::string>{kUpdate, kInstalled}));
    EXPECT_FALSE(printed(kTitle));
    EXPECT_FALSE(requested("/enroll"));
    EXPECT_TRUE(requested("/restart"));  // the synchronization ran
    for (const auto& request : mac.fakePanel().requests) EXPECT_EQ(request.token, "old-token");
    EXPECT_EQ(mac.recordedChildren().runs.size(), 4u);
    ASSERT_TRUE(recordAtInstallation);
    // "isolationRequested" is already in the record when the installation starts, so it is saved
    // before launchctl runs and not by the synchronization.
    EXPECT_EQ(*recordAtInstallation, (Json{{"token", "old-token"},
                                           {"mapping", {{kP1, "Default"}}},
                                           {"custom", "kept"},
                                           {"isolationRequested", true}}));
}

// The update installs first and finds out about the withdrawal while synchronizing. It then goes
// through a complete pairing, whose own synchronization works because the new token is not the
// revoked one.
TEST_F(UpdateTest, AWithdrawnPairingAsksForANewCode) {
    revokedToken = "old-token";
    input({"NEW-CODE"});

    ASSERT_EQ(runSetup(), "");

    EXPECT_EQ(firstLines(6), (std::vector<std::string>{kUpdate, kInstalled, kWithdrawn, kTitle, kCodePrompt,
                                                       kAllAutomatic}));
    // The file is read again because `recordAtInstallation` holds the state at the first
    // installation, before the new pairing replaced the record.
    const Json record = core::parseJson(readFile(configPath()));
    EXPECT_EQ(record["token"], "new-token");
    EXPECT_FALSE(record.contains("custom"));
    EXPECT_EQ(mac.recordedChildren().runs.size(), 8u);  // installed twice
}

TEST_F(UpdateTest, AnyOtherSynchronizationFailureEndsTheUpdate) {
    failingPath = "/restart";
    // A code is waiting so that a wrong turn into pairing would get through the prompt and show up
    // as an "/enroll" request.
    input({"NEW-CODE"});

    EXPECT_EQ(runSetup(), "connection_error");

    EXPECT_EQ(mac.terminal.output, (std::vector<std::string>{kUpdate, kInstalled}));
    EXPECT_FALSE(requested("/enroll"));
    const Json record = core::parseJson(readFile(configPath()));
    EXPECT_EQ(record["token"], "old-token");
    // The request for separation was saved before the synchronization failed and is not rolled
    // back.
    EXPECT_TRUE(record["isolationRequested"].get<bool>());
}

TEST_F(UpdateTest, AFailedInstallationEndsTheUpdateBeforeSynchronizing) {
    // Replaces the fixture's handler, so no record is captured here. Unloading succeeds and
    // loading fails with status 5, which ends the installation at the first agent.
    mac.recordedChildren().handler = [](const Path&, const std::vector<std::string>& arguments) {
        return arguments[0] == "bootstrap" ? 5 : 0;
    };
    EXPECT_EQ(runSetup(), "installation_error");
    EXPECT_TRUE(mac.fakePanel().requests.empty());
}

}  // namespace
}  // namespace vorrel::setup
