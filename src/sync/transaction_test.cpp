#include "sync/transaction.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "chrome/chrome_component.hpp"
#include "core/base64.hpp"
#include "core/errors.hpp"
#include "core/messages.hpp"
#include "core/record.hpp"
#include "keychain/identities.hpp"
#include "testing/pki.hpp"
#include "testing/test_context.hpp"

namespace vorrel::sync {
namespace {

using core::Json;
using Crash = platform::fake::SimulatedCrash;

Json agentRule(const std::string& subject, const std::string& issuer) {
    return {{"setting", {{"filters", Json::array({{{"SUBJECT", {{"CN", subject}}}, {"ISSUER", {{"CN", issuer}}}}})}}}};
}

void startChrome(platform::fake::FakeRunningApplications& applications) {
    applications.running = {{77, chrome::kChromeBundleIdentifier}};
}

// A Mac on which panel profile "p1" (Chrome's "Profile 1") has the agent's certificate "ANA UNO"
// (c-a1) installed, and the plan renews it (c-b1, same subject name) and assigns "BEA DOS"
// (c-b2) to the new profile "p2" (Chrome's "Default").
struct Bench {
    Bench() {
        applications = &mac.fakeApplications();
        keychain = &mac.memoryKeychain();
        context = &mac.context();
        first = context->originRules.at(0);
        second = context->originRules.at(1);

        keychain->addIdentity(a1.certificateDer, "key-a1");
        bundles["/bundle/p1/c-a1"] = bundle(a1, "c-a1");
        bundles["/bundle/p1/c-b1"] = bundle(b1, "c-b1");
        bundles["/bundle/p2/c-b2"] = bundle(b2, "c-b2");

        userRule = agentRule("ANA PERSONAL", "Otra CA");
        config = {{"token", "tok"},
                  {"mapping", {{"p1", "Profile 1"}, {"p2", "Default"}}},
                  {"ownedCertificates", Json::array({a1.fingerprint})},
                  {"installed", {{"p1", "c-a1"}}},
                  {"profileFingerprints", {{"p1", a1.fingerprint}}},
                  {"ruleRevisions", {{"p1", 2}}},
                  {"previousRules", {{"Profile 1", userRule}}},
                  {"previousOriginRules", {{"Profile 1", {{first, userRule}, {second, nullptr}}}}}};
        profileOne = {{"extensions", {{"settings", Json::object()}}},
                      {"profile",
                       {{"name", "Uno"},
                        {"content_settings",
                         {{"exceptions",
                           {{"auto_select_certificate",
                             {{first, agentRule("ANA UNO", kIssuer)}, {second, agentRule("ANA UNO", kIssuer)}}}}}}}}}};
        profileDefault = {{"browser", {{"has_seen_welcome_page", true}}}, {"profile", {{"name", "Dos"}}}};
        plan = Json::array({assignment("p1", "c-b1", b1), assignment("p2", "c-b2", b2)});
        confirmation = plan;

        mac.fakePanel().handler = [this](const panel::FakeClient::Request& request) -> Json {
            if (request.path == "/plan") {
                if (onConfirmation) onConfirmation();
                return {{"assignments", confirmation}, {"releases", Json::array()}};
            }
            if (request.path.starts_with("/bundle/")) {
                if (failingBundle == request.path) throw core::failure(core::ErrorCode::connectionError);
                auto found = bundles.find(request.path);
                if (found == bundles.end()) throw core::failure(core::ErrorCode::connectionError);
                return found->second;
            }
            return Json::object();
        };
    }

    Json bundle(const testing::TestIdentity& identity, const std::string& certificateId,
                const std::string& password = "frase-1") const {
        return {{"id", certificateId},
                {"fingerprint", identity.fingerprint},
                {"subjectCN", identity.subjectCN},
                {"issuerCN", identity.issuerCN},
                {"p12", core::encodeBase64(testing::pkcs12(identity, password))},
                {"password", password}};
    }
    static Json assignment(const std::string& profileId, const std::string& certificateId,
                           const testing::TestIdentity& identity) {
        return {{"profile_id", profileId}, {"certificate_id", certificateId}, {"fingerprint", identity.fingerprint}};
    }

    core::Path preferencesOf(const std::string& folder) const { return context->chromeRoot / folder / chrome::kPreferences; }

    // Lays out the files; call after a case has adjusted the documents and the record.
    void install() {
        // Chrome's own layout, not the agent's sorted compact form.
        bytesOne = profileOne.dump(3);
        bytesDefault = profileDefault.dump(3);
        testing::writeFile(preferencesOf("Profile 1"), bytesOne);
        testing::writeFile(preferencesOf("Default"), bytesDefault);
        core::writeObject(context->files(), config, context->configURL);
        recordBefore = config;
        mac.files.reset();
        if (afterInstall) afterInstall();
    }

    // The failure's code ("other" for a failure without one), or "" on success.
    std::string run(std::optional<Json> pending = std::nullopt, std::optional<Json> here = std::nullopt) {
        TransactionInput input;
        input.token = "tok";
        input.interactive = interactive;
        input.folders = core::Record(config).folders();
        // The lists as the plan reads them.
        const auto read = [](const Json& list) { return panel::Plan::read({{"assignments", list}}).assignments; };
        input.planAssignments = read(plan);
        input.assignmentsHere = read(here.value_or(plan));
        input.pending = read(pending.value_or(plan));
        core::Record record(config);
        std::string outcome;
        try {
            core::PassReads reads;
            installPending(*context, reads, record, input);
        } catch (const core::AgentError& error) {
            outcome = error.wireCode();
        } catch (const std::exception&) {
            outcome = "other";
        }
        config = record.document();  // as the installation leaves it in memory, whatever way it ends
        return outcome;
    }

    bool listed(const std::string& fingerprint) {
        for (const keychain::Identity& entry : keychain::identities(*context))
            if (entry.fingerprint == fingerprint) return true;
        return false;
    }
    std::string bytesOf(const std::string& folder) const { return testing::readFile(preferencesOf(folder)); }
    Json rulesOf(const std::string& folder) const {
        return core::parseJson(bytesOf(folder))["profile"]["content_settings"]["exceptions"]["auto_select_certificate"];
    }
    Json saved() { return core::readObject(context->files(), context->configURL); }
    std::set<std::string> savedOwned() {
        const Json record = saved();
        std::set<std::string> owned;
        for (const Json& fingerprint : record["ownedCertificates"]) owned.insert(fingerprint.get<std::string>());
        return owned;
    }
    // "profile state detail" per report, in order.
    std::vector<std::string> reports() {
        std::vector<std::string> lines;
        for (const auto& request : mac.fakePanel().requests)
            if (request.path == "/report")
                lines.push_back((*request.body)["profileId"].get<std::string>() + " " +
                                (*request.body)["state"].get<std::string>() + " " +
                                (*request.body)["detailCode"].get<std::string>());
        return lines;
    }

    static inline const std::string kIssuer = "Vorrel Test CA";

    testing::TestMac mac;
    platform::fake::FakeRunningApplications* applications = nullptr;
    platform::fake::MemoryKeychain* keychain = nullptr;
    core::Context* context = nullptr;
    testing::TestAuthority authority{kIssuer};
    testing::TestIdentity a1 = authority.issueClient("ANA UNO");
    testing::TestIdentity b1 = authority.issueClient("ANA UNO");
    testing::TestIdentity b2 = authority.issueClient("BEA DOS");
    std::map<std::string, Json> bundles;
    std::string failingBundle;
    std::function<void()> onConfirmation;
    std::function<void()> afterInstall;
    bool interactive = false;
    std::string first, second;
    Json userRule, config, recordBefore, profileOne, profileDefault, plan, confirmation;
    std::string bytesOne, bytesDefault;
};

const std::string kInstalledLine =
    std::string(core::messages::kCertificatesInstalledLine);

TEST(InstallPending, InstallsEveryPendingAssignmentAndRetiresWhatNothingNeeds) {
    Bench bench;
    bench.interactive = true;
    bench.install();

    ASSERT_EQ(bench.run(), "");

    EXPECT_TRUE(bench.listed(bench.b1.fingerprint));
    EXPECT_TRUE(bench.listed(bench.b2.fingerprint));
    EXPECT_FALSE(bench.listed(bench.a1.fingerprint)) << "the renewed certificate is retired";
    EXPECT_EQ(bench.rulesOf("Profile 1"), (Json{{bench.first, agentRule("ANA UNO", Bench::kIssuer)},
                                               {bench.second, agentRule("ANA UNO", Bench::kIssuer)}}));
    EXPECT_EQ(bench.rulesOf("Default"), (Json{{bench.first, agentRule("BEA DOS", Bench::kIssuer)},
                                             {bench.second, agentRule("BEA DOS", Bench::kIssuer)}}));
    const Json written = core::parseJson(bench.bytesOf("Default"));
    EXPECT_EQ(bench.bytesOf("Default"), core::serialize(written));
    EXPECT_EQ(written["browser"], bench.profileDefault["browser"]);
    EXPECT_EQ(written["profile"]["name"], "Dos");
    EXPECT_EQ(testing::modeOf(bench.preferencesOf("Profile 1")), 0600u);
    EXPECT_EQ(testing::modeOf(bench.preferencesOf("Default")), 0600u);

    const Json saved = bench.saved();
    EXPECT_EQ(saved["installed"], (Json{{"p1", "c-b1"}, {"p2", "c-b2"}}));
    EXPECT_EQ(saved["profileFingerprints"], (Json{{"p1", bench.b1.fingerprint}, {"p2", bench.b2.fingerprint}}));
    EXPECT_EQ(saved["ruleRevisions"], (Json{{"p1", 2}, {"p2", 2}}));
    EXPECT_EQ(bench.savedOwned(), (std::set<std::string>{bench.b1.fingerprint, bench.b2.fingerprint}));
    EXPECT_EQ(saved["previousRules"], (Json{{"Profile 1", bench.userRule}, {"Default", nullptr}}));
    EXPECT_EQ(saved["previousOriginRules"],
              (Json{{"Profile 1", {{bench.first, bench.userRule}, {bench.second, nullptr}}},
                    {"Default", {{bench.first, nullptr}, {bench.second, nullptr}}}}));
    EXPECT_EQ(saved["mapping"], bench.recordBefore["mapping"]);
    EXPECT_EQ(bench.config["installed"], saved["installed"]) << "the record in memory is the one saved";

    std::vector<std::string> paths = bench.mac.fakePanel().paths();
    paths.resize(std::min<std::size_t>(paths.size(), 5));
    EXPECT_EQ(paths, (std::vector<std::string>{"/bundle/p1/c-b1", "/bundle/p2/c-b2", "/plan", "/report", "/report"}));
    EXPECT_EQ(bench.reports(),
              (std::vector<std::string>{"p1 installed installed_verified", "p2 installed installed_verified"}));
    ASSERT_FALSE(bench.mac.terminal.output.empty());
    EXPECT_EQ(bench.mac.terminal.output.back(), kInstalledLine);
}

// Assignments that end in one Chrome profile folder with one certificate (two panel profiles
// mapped to it, or one assignment given twice) are installed together: one write of that file,
// all recorded and reported installed. Two certificates for one folder cannot both stand: the
// transaction fails before anything is written, and nothing is reported installed.
TEST(InstallPending, AssignmentsOfOneProfileFolderInstallTogetherOnlyWithOneCertificate) {
    struct Case {
        const char* name;
        bool thirdProfile;  // p3, mapped to "Default" as p2 is, is assigned a certificate
        bool otherCertificate;  // p3's is "CARMEN TRES" (c-c3), not p2's own c-b2
        std::string failure;
    };
    const std::vector<Case> cases = {{"two panel profiles in one folder, one certificate", true, false, ""},
                                     {"one assignment listed twice", false, false, ""},
                                     {"two panel profiles in one folder, two certificates", true, true, "profile_error"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bench bench;
        const testing::TestIdentity c3 = bench.authority.issueClient("CARMEN TRES");
        bench.config["mapping"]["p3"] = "Default";
        bench.bundles["/bundle/p3/c-c3"] = bench.bundle(c3, "c-c3");
        bench.bundles["/bundle/p3/c-b2"] = bench.bundle(bench.b2, "c-b2");
        bench.plan.push_back(!c.thirdProfile      ? bench.plan[1]
                             : c.otherCertificate ? Bench::assignment("p3", "c-c3", c3)
                                                  : Bench::assignment("p3", "c-b2", bench.b2));
        bench.confirmation = bench.plan;
        bench.install();
        std::map<std::string, int> writes;
        bench.mac.files.onMutation = [&writes](const std::string& what) { ++writes[what]; };

        ASSERT_EQ(bench.run(), c.failure);

        const Json saved = bench.saved();
        if (!c.failure.empty()) {
            for (const char* folder : {"Profile 1", "Default"})
                EXPECT_EQ(writes["write " + bench.preferencesOf(folder).string()], 0) << folder;
            EXPECT_EQ(bench.bytesOf("Default"), bench.bytesDefault);
            EXPECT_EQ(saved["installed"], bench.recordBefore["installed"]);
            EXPECT_EQ(bench.reports(), (std::vector<std::string>{"p1 error profile_error", "p2 error profile_error",
                                                                 "p3 error profile_error"}));
            continue;
        }
        for (const char* folder : {"Profile 1", "Default"})
            EXPECT_EQ(writes["write " + bench.preferencesOf(folder).string()], 1) << folder;
        EXPECT_EQ(bench.rulesOf("Default"), (Json{{bench.first, agentRule("BEA DOS", Bench::kIssuer)},
                                                 {bench.second, agentRule("BEA DOS", Bench::kIssuer)}}));
        Json installed = {{"p1", "c-b1"}, {"p2", "c-b2"}};
        if (c.thirdProfile) installed["p3"] = "c-b2";
        EXPECT_EQ(saved["installed"], installed);
        EXPECT_EQ(saved["previousRules"], (Json{{"Profile 1", bench.userRule}, {"Default", nullptr}}));
        EXPECT_EQ(bench.reports(), (std::vector<std::string>{"p1 installed installed_verified", "p2 installed installed_verified",
                                                             std::string(c.thirdProfile ? "p3" : "p2") +
                                                                 " installed installed_verified"}));
    }
}

TEST(InstallPending, PrintsNothingInTheBackground) {
    Bench bench;
    bench.install();
    ASSERT_EQ(bench.run(), "");
    for (const std::string& line : bench.mac.terminal.output) EXPECT_NE(line, kInstalledLine);
}

// What a failing transaction must leave behind, per scripted behaviour of the panel, Chrome,
// the keychain and the disk.
TEST(InstallPending, UndoesWhatItCanAndReportsEveryPendingAssignmentInError) {
    enum class Files { untouched, restored, firstChrome, firstRestoredSecondChrome };
    struct Case {
        const char* name;
        std::function<void(Bench&)> arrange;
        std::string failure;   // what the call fails with ("other": a failure without a code)
        std::string reported;  // the detail code of every "error" report
        int imported;          // how many of the new certificates were imported (and stay owned)
        Files files;
        int bundleRequests;
        bool rulesRecorded = false;  // the failure came after the rules before the agent were saved
    };
    const std::string chromeEdit = "{\"edited\":\"by Chrome\"}";
    const std::vector<Case> cases = {
        // Every bundle is fetched and checked before the first import: the first is not in
        // when the second fails.
        {"second bundle with another id", [](Bench& b) { b.bundles["/bundle/p2/c-b2"]["id"] = "c-other"; },
         "plan_changed", "plan_changed", 0, Files::untouched, 2},
        {"second bundle with another fingerprint",
         [](Bench& b) { b.bundles["/bundle/p2/c-b2"]["fingerprint"] = b.a1.fingerprint; }, "plan_changed",
         "plan_changed", 0, Files::untouched, 2},
        {"second bundle without a fingerprint", [](Bench& b) { b.bundles["/bundle/p2/c-b2"].erase("fingerprint"); },
         "plan_changed", "plan_changed", 0, Files::untouched, 2},
        {"bundle request fails", [](Bench& b) { b.failingBundle = "/bundle/p2/c-b2"; }, "connection_error",
         "profile_error", 0, Files::untouched, 2},
        // What the transaction holds is bounded: two bundles of 9 MiB each are more than it takes.
        {"bundles over what one transaction holds",
         [](Bench& b) {
             for (const char* path : {"/bundle/p1/c-b1", "/bundle/p2/c-b2"})
                 b.bundles[path]["password"] = std::string(9u * 1024u * 1024u, 'x');
         },
         "answer_too_large", "profile_error", 0, Files::untouched, 2},
        // Every target is checked before the first bundle is asked for.
        {"assignment without a Chrome profile", [](Bench& b) { b.config["mapping"].erase("p2"); }, "profile_error",
         "profile_error", 0, Files::untouched, 0},
        {"Chrome profile without Preferences", [](Bench& b) { b.config["mapping"]["p2"] = "Profile 9"; },
         "profile_error", "profile_error", 0, Files::untouched, 0},
        {"import refused (wrong pass phrase)",
         [](Bench& b) { b.bundles["/bundle/p2/c-b2"]["password"] = "otra frase"; }, "keychain_error",
         "keychain_error", 1, Files::untouched, 2},
        {"Chrome runs again before the retirement", [](Bench& b) { startChrome(*b.applications); }, "profile_error",
         "profile_error", 2, Files::untouched, 2},
        {"deletion refused", [](Bench& b) { b.keychain->deleteStatus = platform::kStatusAuthFailed; },
         "keychain_error", "keychain_error", 2, Files::untouched, 2},
        {"another identity with the same subject name",
         [](Bench& b) {
             const testing::TestIdentity other = b.authority.issueClient("BEA DOS");
             b.keychain->addIdentity(other.certificateDer, "key-user");
         },
         "certificate_error", "certificate_error", 2, Files::untouched, 2},
        {"bundle without a subject name", [](Bench& b) { b.bundles["/bundle/p2/c-b2"].erase("subjectCN"); },
         "certificate_error", "certificate_error", 2, Files::untouched, 2},
        {"plan changed between the two requests", [](Bench& b) { b.confirmation.erase(1); }, "plan_changed",
         "plan_changed", 2, Files::untouched, 2},
        {"plan answers another fingerprint",
         [](Bench& b) { b.confirmation[0]["fingerprint"] = b.b2.fingerprint; }, "plan_changed", "plan_changed", 2,
         Files::untouched, 2},
        {"Chrome runs again before the writes",
         [](Bench& b) { b.onConfirmation = [&b] { startChrome(*b.applications); }; }, "profile_error",
         "profile_error", 2, Files::untouched, 2, true},
        {"first Preferences edited by Chrome after preparation",
         [&](Bench& b) {
             b.onConfirmation = [&b, chromeEdit] { testing::writeFile(b.preferencesOf("Profile 1"), chromeEdit); };
         },
         "profile_error", "profile_error", 2, Files::firstChrome, 2, true},
        {"second Preferences edited by Chrome after preparation",
         [&](Bench& b) {
             b.onConfirmation = [&b, chromeEdit] { testing::writeFile(b.preferencesOf("Default"), chromeEdit); };
         },
         "profile_error", "profile_error", 2, Files::firstRestoredSecondChrome, 2, true},
        {"record cannot be written", 
         [](Bench& b) {
             // 1: owned names before the imports, 2: rules before the agent, 3-4: Preferences, 5: record
             b.afterInstall = [&b] { b.mac.files.failAt(5, platform::fake::FaultyFiles::Mode::once); };
         },
         "other", "profile_error", 2, Files::restored, 2, true},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bench bench;
        c.arrange(bench);
        bench.install();
        std::vector<std::string> mutations;
        bench.mac.files.onMutation = [&mutations](const std::string& what) { mutations.push_back(what); };

        EXPECT_EQ(bench.run(), c.failure);

        bench.applications->running.clear();
        bench.keychain->deleteStatus.reset();
        EXPECT_EQ(bench.listed(bench.b1.fingerprint), c.imported >= 1);
        EXPECT_EQ(bench.listed(bench.b2.fingerprint), c.imported >= 2);
        EXPECT_TRUE(bench.listed(bench.a1.fingerprint)) << "a retired certificate is put back";
        const std::string one = bench.bytesOf("Profile 1");
        const std::string two = bench.bytesOf("Default");
        switch (c.files) {
            case Files::untouched:
            case Files::restored:
                EXPECT_EQ(one, bench.bytesOne);
                EXPECT_EQ(two, bench.bytesDefault);
                break;
            case Files::firstChrome:
                EXPECT_EQ(one, chromeEdit) << "Chrome's content is kept";
                EXPECT_EQ(two, bench.bytesDefault);
                break;
            case Files::firstRestoredSecondChrome:
                EXPECT_EQ(one, bench.bytesOne);
                EXPECT_EQ(two, chromeEdit) << "Chrome's content is kept";
                break;
        }
        if (c.files == Files::untouched || c.files == Files::firstChrome) {
            for (const std::string& what : mutations)
                EXPECT_EQ(what, "write " + bench.context->configURL.string()) << "only the record is written";
        }

        // The record as it was, except that the imports are now the agent's own.
        std::set<std::string> expectedOwned = {bench.a1.fingerprint};
        if (c.imported >= 1) expectedOwned.insert(bench.b1.fingerprint);
        if (c.imported >= 2) expectedOwned.insert(bench.b2.fingerprint);
        EXPECT_EQ(bench.savedOwned(), expectedOwned);
        Json expected = bench.recordBefore;
        Json saved = bench.saved();
        if (c.rulesRecorded) {
            expected["previousRules"]["Default"] = nullptr;
            expected["previousOriginRules"]["Default"] = {{bench.first, nullptr}, {bench.second, nullptr}};
        }
        expected.erase("ownedCertificates");
        saved.erase("ownedCertificates");
        EXPECT_EQ(saved, expected);
        EXPECT_EQ(bench.config, bench.saved()) << "the record in memory is the one saved";

        EXPECT_EQ(bench.reports(), (std::vector<std::string>{"p1 error " + c.reported, "p2 error " + c.reported}));
        int bundleRequests = 0;
        for (const std::string& path : bench.mac.fakePanel().paths()) bundleRequests += path.starts_with("/bundle/");
        EXPECT_EQ(bundleRequests, c.bundleRequests);
    }
}

TEST(InstallPending, RecordsTheRulesBeforeTheAgentOnceAndMigratesRevisionOne) {
    Bench bench;
    // Installed under revision 1: only the first pattern was written, and the rule that stood
    // there before was recorded; the second pattern still holds the user's own rule.
    const Json identRule = agentRule("ANA PERSONAL", "Ident CA");
    bench.config.erase("ruleRevisions");
    bench.config.erase("previousOriginRules");
    bench.profileOne["profile"]["content_settings"]["exceptions"]["auto_select_certificate"][bench.second] = identRule;
    bench.plan = Json::array({Bench::assignment("p1", "c-a1", bench.a1)});
    bench.confirmation = bench.plan;
    bench.install();

    ASSERT_EQ(bench.run(), "");

    EXPECT_TRUE(bench.listed(bench.a1.fingerprint)) << "the same certificate is neither imported nor retired";
    EXPECT_EQ(bench.rulesOf("Profile 1"), (Json{{bench.first, agentRule("ANA UNO", Bench::kIssuer)},
                                               {bench.second, agentRule("ANA UNO", Bench::kIssuer)}}));
    Json saved = bench.saved();
    EXPECT_EQ(saved["previousRules"], (Json{{"Profile 1", bench.userRule}}));
    EXPECT_EQ(saved["previousOriginRules"], (Json{{"Profile 1", {{bench.first, bench.userRule}, {bench.second, identRule}}}}));
    EXPECT_EQ(saved["ruleRevisions"], (Json{{"p1", 2}}));
    EXPECT_EQ(saved["ownedCertificates"], Json::array({bench.a1.fingerprint}));

    // A later renewal changes the rules in the file but never what was recorded before.
    bench.plan = Json::array({Bench::assignment("p1", "c-b1", bench.b1)});
    bench.confirmation = bench.plan;
    ASSERT_EQ(bench.run(), "");
    saved = bench.saved();
    EXPECT_EQ(saved["previousRules"], (Json{{"Profile 1", bench.userRule}}));
    EXPECT_EQ(saved["previousOriginRules"], (Json{{"Profile 1", {{bench.first, bench.userRule}, {bench.second, identRule}}}}));
    EXPECT_FALSE(bench.listed(bench.a1.fingerprint));
}

TEST(InstallPending, KeepsNullAsTheRuleBeforeTheAgentOnLaterInstallations) {
    Bench bench;
    bench.install();
    ASSERT_EQ(bench.run(), "");
    // Renewal of p2 only, its rules now the agent's own.
    const testing::TestIdentity renewed = bench.authority.issueClient("BEA DOS");
    bench.bundles["/bundle/p2/c-b3"] = bench.bundle(renewed, "c-b3");
    bench.plan = Json::array({Bench::assignment("p1", "c-b1", bench.b1), Bench::assignment("p2", "c-b3", renewed)});
    bench.confirmation = bench.plan;
    ASSERT_EQ(bench.run(Json::array({bench.plan[1]})), "");
    const Json saved = bench.saved();
    EXPECT_EQ(saved["previousRules"]["Default"], nullptr);
    EXPECT_EQ(saved["previousOriginRules"]["Default"], (Json{{bench.first, nullptr}, {bench.second, nullptr}}));
    EXPECT_FALSE(bench.listed(bench.b2.fingerprint));
    EXPECT_TRUE(bench.listed(bench.b1.fingerprint));
}

TEST(InstallPending, NeverRetiresACertificateThePlanGivesAnotherProfile) {
    Bench bench;
    bench.install();
    // This pass concerns p1 only; the plan moves p1's old certificate to p2.
    bench.bundles["/bundle/p1/c-b2"] = bench.bundle(bench.b2, "c-b2");
    bench.plan = Json::array({Bench::assignment("p1", "c-b2", bench.b2), Bench::assignment("p2", "c-a1", bench.a1)});
    bench.confirmation = bench.plan;
    const Json here = Json::array({bench.plan[0]});
    ASSERT_EQ(bench.run(here, here), "");
    EXPECT_TRUE(bench.listed(bench.a1.fingerprint));
    EXPECT_EQ(bench.savedOwned(), (std::set<std::string>{bench.a1.fingerprint, bench.b2.fingerprint}));
}

// A failed transaction left an import of its own behind, owned and recorded for no profile (its
// subject is that of the certificate p2 now gets). It retires, and p2 installs; an owned
// certificate still recorded for a profile the plan no longer names stays.
TEST(InstallPending, RetiresWhatAFailedTransactionLeftOwnedForNoProfile) {
    Bench bench;
    const testing::TestIdentity left = bench.authority.issueClient("BEA DOS");
    const testing::TestIdentity kept = bench.authority.issueClient("CARLOS NUEVE");
    for (const testing::TestIdentity* identity : {&left, &kept}) {
        bench.keychain->addIdentity(identity->certificateDer, "key-" + identity->fingerprint);
        bench.config["ownedCertificates"].push_back(identity->fingerprint);
    }
    bench.config["profileFingerprints"]["p9"] = kept.fingerprint;
    bench.config["installed"]["p9"] = "c-k9";
    bench.install();

    ASSERT_EQ(bench.run(), "");
    EXPECT_FALSE(bench.listed(left.fingerprint));
    EXPECT_TRUE(bench.listed(kept.fingerprint));
    EXPECT_TRUE(bench.listed(bench.b2.fingerprint));
    EXPECT_EQ(bench.savedOwned(), (std::set<std::string>{kept.fingerprint, bench.b1.fingerprint, bench.b2.fingerprint}));
    EXPECT_EQ(bench.reports(), (std::vector<std::string>{"p1 installed installed_verified", "p2 installed installed_verified"}));
}

TEST(InstallPending, PutsEveryRemovedCertificateBackWhenALaterStepFails) {
    Bench bench;
    // Two owned certificates retire at once: p1's and p3's (p3 moves to p1's new certificate).
    const testing::TestIdentity a3 = bench.authority.issueClient("CARLOS TRES");
    bench.keychain->addIdentity(a3.certificateDer, "key-a3");
    bench.config["ownedCertificates"].push_back(a3.fingerprint);
    bench.config["profileFingerprints"]["p3"] = a3.fingerprint;
    bench.config["installed"]["p3"] = "c-a3";
    bench.config["mapping"]["p3"] = "Profile 2";
    testing::writeFile(bench.preferencesOf("Profile 2"), "{}");
    bench.bundles["/bundle/p3/c-b1"] = bench.bundle(bench.b1, "c-b1");
    bench.plan = Json::array({Bench::assignment("p1", "c-b1", bench.b1), Bench::assignment("p3", "c-b1", bench.b1)});
    bench.confirmation = Json::array({bench.plan[0]});
    bench.install();

    EXPECT_EQ(bench.run(), "plan_changed");
    EXPECT_EQ(bench.keychain->readds.size(), 2u);
    EXPECT_TRUE(bench.listed(bench.a1.fingerprint));
    EXPECT_TRUE(bench.listed(a3.fingerprint));
    EXPECT_EQ(bench.savedOwned(), (std::set<std::string>{bench.a1.fingerprint, a3.fingerprint, bench.b1.fingerprint}));
}

TEST(InstallPending, RestoresOnlyFilesThatStillHoldItsOwnBytes) {
    Bench bench;
    bench.install();
    // Chrome rewrites "Profile 1" right after the agent wrote it; then the record write fails
    // (mutation 5, after the two record writes that precede the imports and the writes).
    bench.mac.files.onMutation = [&](const std::string&) {
        if (bench.mac.files.mutations() == 5) testing::writeFile(bench.preferencesOf("Profile 1"), "{\"chrome\":1}");
    };
    bench.mac.files.failAt(5, platform::fake::FaultyFiles::Mode::once);
    EXPECT_EQ(bench.run(), "other");
    EXPECT_EQ(bench.bytesOf("Profile 1"), "{\"chrome\":1}");
    EXPECT_EQ(bench.bytesOf("Default"), bench.bytesDefault);
}

TEST(InstallPending, LeavesFilesAloneWhileChromeRunsDuringTheUndo) {
    Bench bench;
    bench.install();
    bench.mac.files.onMutation = [&](const std::string&) {
        if (bench.mac.files.mutations() == 5) startChrome(*bench.applications);  // the final record write
    };
    bench.mac.files.failAt(5, platform::fake::FaultyFiles::Mode::once);
    EXPECT_EQ(bench.run(), "other");
    EXPECT_NE(bench.bytesOf("Profile 1"), bench.bytesOne) << "Chrome may hold the file: it is not rewritten";
    EXPECT_EQ(bench.rulesOf("Default")[bench.first], agentRule("BEA DOS", Bench::kIssuer));
    EXPECT_EQ(bench.reports(), (std::vector<std::string>{"p1 error profile_error", "p2 error profile_error"}));
}

TEST(InstallPending, SurvivesFailuresOfTheUndoAndReportsTheOriginalFailure) {
    Bench bench;
    bench.install();
    bench.onConfirmation = [&] {
        testing::writeFile(bench.preferencesOf("Default"), "{}");
        // The rules before the agent are saved and "Profile 1" is written; its undo and the
        // record write that follow both fail.
        bench.mac.files.reset();
        bench.mac.files.failAt(3, platform::fake::FaultyFiles::Mode::fromThenOn);
    };
    EXPECT_EQ(bench.run(), "profile_error");
    EXPECT_NE(bench.bytesOf("Profile 1"), bench.bytesOne) << "its undo failed and was passed over";
    EXPECT_EQ(bench.saved()["installed"], bench.recordBefore["installed"]) << "the record write failed and was passed over";
    EXPECT_EQ(bench.savedOwned(), (std::set<std::string>{bench.a1.fingerprint, bench.b1.fingerprint, bench.b2.fingerprint}))
        << "the imports were named the agent's own before they happened";
    EXPECT_EQ(bench.reports(), (std::vector<std::string>{"p1 error profile_error", "p2 error profile_error"}));
    EXPECT_TRUE(bench.listed(bench.a1.fingerprint));
}

TEST(InstallPending, ACrashIsNeitherRolledBackNorReported) {
    // 1-2: the record writes before the imports and before the writes; 3: "Profile 1";
    // 4: the undo of that write (when "Default" changed meanwhile); 5: the final record write.
    for (int at : {4, 5}) {
        SCOPED_TRACE(at);
        Bench bench;
        bench.install();
        if (at == 4)
            bench.onConfirmation = [&] { testing::writeFile(bench.preferencesOf("Default"), "{}"); };
        bench.mac.files.failAt(at, platform::fake::FaultyFiles::Mode::crash);
        EXPECT_THROW(bench.run(), Crash);
        EXPECT_TRUE(bench.reports().empty());
        EXPECT_TRUE(bench.keychain->readds.empty());
    }
}

}  // namespace
}  // namespace vorrel::sync
