#include "keychain/release.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "chrome/chrome_component.hpp"
#include "core/errors.hpp"
#include "core/record.hpp"
#include "keychain/identities.hpp"
#include "test_panel/test_panel.hpp"
#include "testing/pki.hpp"
#include "testing/test_context.hpp"

namespace vorrel::keychain {
namespace {

using core::Json;
using Fingerprints = std::set<std::string>;

// A certificate comes back when it is owned, was last installed for a changing profile, and is
// neither desired now nor held by a profile that stays as it is. With a, b and c installed for p1,
// p2 and p3 and only p1 and p2 changing, a and b come back while p3 still holds c.
TEST(RetirementCandidates, RetiresOnlyOwnedCertificatesNothingElseNeeds) {
    struct Case {
        const char* name;
        Fingerprints owned;
        Json old;  // the record's "profileFingerprints"
        std::set<std::string> changing;
        Fingerprints desired;
        Fingerprints expected;
    };
    const std::vector<Case> cases = {
        {"the changing profile's old certificate", {"old-A", "old-B"}, {{"p1", "old-A"}, {"p2", "old-B"}}, {"p1"},
         {"new-A"}, {"old-A"}},
        {"still used by an unchanged profile", {"shared"}, {{"p1", "shared"}, {"p2", "shared"}}, {"p1"}, {"new-A"}, {}},
        {"not owned", {}, {{"p1", "not-owned"}}, {"p1"}, {"new-A"}, {}},
        {"old and desired at once", {"old-A"}, {{"p1", "old-A"}}, {"p1"}, {"old-A"}, {}},
        {"several changing profiles", {"a", "b", "c"}, {{"p1", "a"}, {"p2", "b"}, {"p3", "c"}}, {"p1", "p2"}, {},
         {"a", "b"}},
        {"a changing profile without a record", {"a"}, {{"p2", 5}}, {"p1", "p2"}, {}, {}},
        {"old of another type", {"a"}, Json::array({"a"}), {"p1"}, {}, {}},
    };
    // The map goes through core::Record instead of being built directly, so the cases that store a
    // number or a list also cover how the record reads them: as no fingerprint, which leaves
    // nothing to retire.
    for (const Case& c : cases)
        EXPECT_EQ(retirementCandidates(c.owned, core::Record(Json{{"profileFingerprints", c.old}}).profileFingerprints(),
                                       c.changing, c.desired),
                  c.expected)
            << c.name;
}

TEST(OrphanedCertificates, AreTheOwnedOnesNothingInstallsOrAssigns) {
    struct Case {
        const char* name;
        Fingerprints owned;
        Json old;  // the record's "profileFingerprints"
        Fingerprints desired;
        Fingerprints expected;
    };
    const std::vector<Case> cases = {
        {"left by an installation cut short", {"left", "in-use"}, {{"p1", "in-use"}}, {"in-use"}, {"left"}},
        {"installed somewhere", {"a"}, {{"p1", "x"}, {"p2", "a"}}, {}, {}},
        {"assigned by the plan, not yet installed", {"a"}, Json::object(), {"a"}, {}},
        {"not owned", {}, Json::object(), {}, {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(orphanedCertificates(c.owned, core::Record(Json{{"profileFingerprints", c.old}}).profileFingerprints(), c.desired),
                  c.expected)
            << c.name;
}

// Builds a rule with a single filter that names both subject and issuer, the shape a release
// recognises as the agent's. The user's own rule has the same shape, so only the names tell the
// two apart.
Json agentRule(const std::string& subject, const std::string& issuer) {
    return {{"setting", {{"filters", Json::array({{{"SUBJECT", {{"CN", subject}}}, {"ISSUER", {{"CN", issuer}}}}})}}}};
}

// One Mac with an owned identity installed for panel profile "p1" in Chrome's "Profile 1",
// whose preferences hold the agent's rule on both gateway patterns, talking to a real HTTPS
// panel.
struct ReleaseBench {
    ReleaseBench() {
        core::Limits limits;
        limits.requestTimeout = std::chrono::seconds(5);
        limits.requestWait = std::chrono::seconds(6);
        mac.panel = panel.clientFor(limits);
        panel.acceptToken("tok");
        applications = &mac.fakeApplications();
        keychain = &mac.memoryKeychain();
        context = &mac.context();
        first = context->originRules.at(0);
        second = context->originRules.at(1);

        // Only `owned` is entered in the record's ownedCertificates; `foreign` sits in the same
        // keychain to show that a release does not reach it. The item id is kept for the case that
        // deletes the certificate beforehand.
        ownedId = keychain->addIdentity(owned.certificateDer, "key-owned");
        keychain->addIdentity(foreign.certificateDer, "key-foreign");

        userRule = agentRule("ANA USUARIA", "Otra CA");
        // Both gateway patterns start with the agent's rule but end differently. The record's
        // previousOriginRules holds the user's rule for `first`, which comes back, and null for
        // `second`, whose pattern is then removed. kOtherPattern must come through as it is.
        rules = {{first, agentRule("ANA OWNED", kIssuer)},
                 {second, agentRule("ANA OWNED", kIssuer)},
                 {kOtherPattern, {{"setting", 1}}}};
        // The owned fingerprint stands between two others, and p2 beside p1, so a release that
        // drops more than its own entry from the record is noticed.
        config = {{"token", "tok"},
                  {"mapping", {{"p1", "Profile 1"}}},
                  {"ownedCertificates", Json::array({"aaaa", owned.fingerprint, "zzzz"})},
                  {"installed", {{"p1", "c1"}, {"p2", "c2"}}},
                  {"profileFingerprints", {{"p1", owned.fingerprint}, {"p2", "f2"}}},
                  {"previousOriginRules", {{"Profile 1", {{first, userRule}, {second, nullptr}}}}}};
        preferencesFile = context->chromeRoot / "Profile 1" / chrome::kPreferences;
    }

    // Lays out the files; call after a case has adjusted `rules` and `config`.
    void install() {
        // The rules lie four levels deep among unrelated keys, which a rewrite of the file has to
        // carry over.
        const Json document = {{"browser", {{"window", 3}}},
                               {"profile",
                                {{"name", "Trabajo"},
                                 {"content_settings",
                                  {{"exceptions", {{"auto_select_certificate", rules}, {"cookies", {{"a", 1}}}}}}}}}};
        // Chrome's own layout, not the agent's sorted compact form: a rewrite is visible.
        preferencesBytes = document.dump(3);
        testing::writeFile(preferencesFile, preferencesBytes);
        core::writeObject(context->files(), config, context->configURL);
    }

    Json entry(const std::string& fingerprint, const std::string& certificateId = "c1") const {
        // The token follows from the certificate id, "c1" giving "rt-c1", so a confirmation can be
        // matched to the entry it belongs to.
        return {{"profile_id", "p1"}, {"certificate_id", certificateId}, {"fingerprint", fingerprint},
                {"release_token", "rt-" + certificateId}, {"subject_cn", "ANA OWNED"}, {"issuer_cn", kIssuer}};
    }

    // The failure code, or "" on success. `releases` is read as the plan reads its releases.
    std::string run(const Json& releases, const Json& assignments = Json::array()) {
        core::Record record(config);
        std::string outcome;
        try {
            const panel::Plan plan = panel::Plan::read({{"assignments", assignments}, {"releases", releases}});
            releaseCertificates(*context, plan.releases, record, "tok", plan.assignments);
        } catch (const core::AgentError& error) {
            outcome = error.wireCode();
        }
        config = record.document();  // as the release leaves it in memory
        return outcome;
    }

    // Goes through identities(), so it answers only while the fake keychain's listing works; a
    // test that breaks the listing has to mend it before asking.
    bool listed(const std::string& fingerprint) {
        for (const Identity& entry : identities(*context))
            if (entry.fingerprint == fingerprint) return true;
        return false;
    }
    Json rulesOnDisk() const {
        return core::parseJson(testing::readFile(preferencesFile))["profile"]["content_settings"]["exceptions"]
                                                                   ["auto_select_certificate"];
    }
    Json savedConfig() { return core::readObject(context->files(), context->configURL); }
    std::vector<Json> releasedBodies() { return panel.bodies("/released"); }

    static inline const std::string kIssuer = "Vorrel Test CA";
    static inline const std::string kOtherPattern = "https://sede.example.es:443,*";

    panel::TestPanel panel;
    testing::TestMac mac;
    platform::fake::FakeRunningApplications* applications = nullptr;
    platform::fake::MemoryKeychain* keychain = nullptr;
    core::Context* context = nullptr;
    // The order of these members matters: the authority must exist before it issues the two
    // identities, and both must exist before the constructor body adds their certificates to the
    // keychain.
    testing::TestAuthority authority{kIssuer};
    testing::TestIdentity owned = authority.issueClient("ANA OWNED");
    testing::TestIdentity foreign = authority.issueClient("ANA USUARIA");
    std::string ownedId;
    std::string first, second;
    Json userRule, rules, config;
    core::Path preferencesFile;
    std::string preferencesBytes;
};

// A certificate moved from one profile to another is released in the first while the second
// needs it: it leaves the first profile's rules and record, never the keychain.
TEST(ReleaseCertificates, KeepsACertificateAnotherProfileNeeds) {
    struct Case {
        const char* name;
        std::function<Json(ReleaseBench&)> assignments;
        std::function<void(ReleaseBench&)> arrange;
        bool kept;
    };
    const auto none = [](ReleaseBench&) { return Json::array(); };
    const auto nothing = [](ReleaseBench&) {};
    const std::vector<Case> cases = {
        {"the plan assigns it to another profile",
         [](ReleaseBench& b) {
             return Json::array({{{"profile_id", "p2"}, {"certificate_id", "c1"}, {"fingerprint", b.owned.fingerprint}}});
         },
         nothing, true},
        // The plan decides: an installation it no longer names is that profile's to retire.
        {"only the record has it installed in another profile", none,
         [](ReleaseBench& b) { b.config["profileFingerprints"]["p2"] = b.owned.fingerprint; }, false},
        {"the plan assigns another certificate elsewhere",
         [](ReleaseBench& b) {
             return Json::array({{{"profile_id", "p2"}, {"certificate_id", "c2"}, {"fingerprint", b.foreign.fingerprint}}});
         },
         nothing, false},
        {"the plan names it for the released profile only",
         [](ReleaseBench& b) {
             return Json::array({{{"profile_id", "p1"}, {"certificate_id", "c1"}, {"fingerprint", b.owned.fingerprint}}});
         },
         nothing, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReleaseBench bench;
        c.arrange(bench);
        bench.install();
        EXPECT_EQ(bench.run(Json::array({bench.entry(bench.owned.fingerprint)}), c.assignments(bench)), "");
        EXPECT_EQ(bench.listed(bench.owned.fingerprint), c.kept);
        const Json saved = bench.savedConfig();
        const auto owned = saved["ownedCertificates"];
        EXPECT_EQ(std::find(owned.begin(), owned.end(), Json(bench.owned.fingerprint)) != owned.end(), c.kept);
        EXPECT_FALSE(saved["installed"].contains("p1"));
        EXPECT_EQ(bench.rulesOnDisk(), (Json{{bench.first, bench.userRule}, {ReleaseBench::kOtherPattern, {{"setting", 1}}}}))
            << "the rules leave the released profile either way";
        EXPECT_EQ(bench.releasedBodies().size(), 1u);
    }
}

// The panel renewed the installed certificate and released the renewal before any pass
// installed it: the certificate it renewed leaves with it, unless the profile is still assigned
// something or another profile needs it.
TEST(ReleaseCertificates, AReleasedRenewalTakesTheCertificateItRenewed) {
    struct Case {
        const char* name;
        // The plan's assignments, given the fingerprint of the certificate renewed.
        std::function<Json(const std::string&)> assignments;
        std::function<void(ReleaseBench&)> arrange;
        bool renewedGone;
    };
    const auto none = [](const std::string&) { return Json::array(); };
    const std::vector<Case> cases = {
        {"nothing assigned there any more", none, [](ReleaseBench&) {}, true},
        {"the profile is assigned something else",
         [](const std::string&) {
             return Json::array({{{"profile_id", "p1"}, {"certificate_id", "c9"}, {"fingerprint", "f9"}}});
         },
         [](ReleaseBench&) {}, false},
        {"another profile is assigned it",
         [](const std::string& renewed) {
             return Json::array({{{"profile_id", "p2"}, {"certificate_id", "c1"}, {"fingerprint", renewed}}});
         },
         [](ReleaseBench&) {}, false},
        {"not the agent's own", none, [](ReleaseBench& b) { b.config["ownedCertificates"] = Json::array({"aaaa"}); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReleaseBench bench;
        c.arrange(bench);
        bench.install();
        // The renewal: same holder and issuer, another certificate, never imported.
        EXPECT_EQ(bench.run(Json::array({bench.entry(std::string(64, 'e'), "c1-renewal")}),
                            c.assignments(bench.owned.fingerprint)),
                  "");
        EXPECT_EQ(bench.listed(bench.owned.fingerprint), !c.renewedGone);
        EXPECT_TRUE(bench.listed(bench.foreign.fingerprint));
        const Json saved = bench.savedConfig();
        EXPECT_EQ(saved["installed"].contains("p1"), !c.renewedGone);
        EXPECT_EQ(bench.rulesOnDisk(), (Json{{bench.first, bench.userRule}, {ReleaseBench::kOtherPattern, {{"setting", 1}}}}));
        EXPECT_EQ(bench.releasedBodies().size(), 1u);
    }
}

TEST(ReleaseCertificates, CarriesOutEachEntryOrStopsWithNothingHalfSaved) {
    // What a case expects; `std::nullopt` for the rules means the file keeps its bytes.
    struct Case {
        const char* name;
        std::function<void(ReleaseBench&)> arrange;
        std::function<Json(ReleaseBench&)> releases;
        std::string failure;
        bool certificateGone;
        std::function<std::optional<Json>(ReleaseBench&)> rulesAfter;
        bool recordSaved;
        int confirmed;
    };
    const auto restored = [](ReleaseBench& b) -> std::optional<Json> {
        return Json{{b.first, b.userRule}, {ReleaseBench::kOtherPattern, {{"setting", 1}}}};
    };
    const auto unchanged = [](ReleaseBench&) -> std::optional<Json> { return std::nullopt; };
    const auto one = [](ReleaseBench& b) { return Json::array({b.entry(b.owned.fingerprint)}); };

    const std::vector<Case> cases = {
        {"owned certificate: deleted, previous rule back, other rule removed", [](ReleaseBench&) {}, one, "", true,
         restored, true, 1},
        {"certificate already gone: rules and record still cleaned",
         [](ReleaseBench& b) { b.keychain->MemoryKeychain::deleteCertificate({b.ownedId}); }, one, "", true, restored, true,
         1},
        {"certificate never installed here and not here: no rule changes, record cleaned, confirmed",
         [](ReleaseBench& b) {
             b.keychain->MemoryKeychain::deleteCertificate({b.ownedId});
             b.config["ownedCertificates"] = Json::array({"aaaa", "zzzz"});
             b.config["installed"].erase("p1");
             b.config["profileFingerprints"].erase("p1");
         },
         one, "", true, unchanged, true, 1},
        {"foreign certificate: refused, nothing deleted", [](ReleaseBench&) {},
         [](ReleaseBench& b) { return Json::array({b.entry(b.foreign.fingerprint)}); }, "certificate_error", false,
         unchanged, false, 0},
        {"rules of another shape stay",
         [](ReleaseBench& b) {
             Json twoFilters = agentRule("ANA OWNED", ReleaseBench::kIssuer);
             twoFilters["setting"]["filters"].push_back(twoFilters["setting"]["filters"][0]);
             b.rules[b.first] = twoFilters;
             b.rules[b.second] = agentRule("ANA OWNED", "Otra CA");
         },
         one, "", true,
         [](ReleaseBench& b) -> std::optional<Json> {
             Json expected = b.rules;
             return expected;
         },
         true, 1},
        {"another subject stays, no recorded previous rule removes",
         [](ReleaseBench& b) {
             b.rules[b.first] = agentRule("OTRA PERSONA", ReleaseBench::kIssuer);
             b.config.erase("previousOriginRules");
         },
         one, "", true,
         [](ReleaseBench& b) -> std::optional<Json> {
             return Json{{b.first, agentRule("OTRA PERSONA", ReleaseBench::kIssuer)},
                         {ReleaseBench::kOtherPattern, {{"setting", 1}}}};
         },
         true, 1},
        {"entry without common names matches only a filter without them",
         [](ReleaseBench& b) { b.rules[b.second] = {{"setting", {{"filters", Json::array({Json::object()})}}}}; },
         [](ReleaseBench& b) {
             Json entry = b.entry(b.owned.fingerprint);
             entry.erase("subject_cn");
             entry.erase("issuer_cn");
             return Json::array({entry});
         },
         "", true,
         [](ReleaseBench& b) -> std::optional<Json> {
             return Json{{b.first, agentRule("ANA OWNED", ReleaseBench::kIssuer)},
                         {ReleaseBench::kOtherPattern, {{"setting", 1}}}};
         },
         true, 1},
        {"profile without a mapping: preferences untouched", [](ReleaseBench& b) { b.config["mapping"] = Json::object(); },
         one, "", true, unchanged, true, 1},
        {"Chrome running at the start", [](ReleaseBench& b) { b.applications->running = {{41, "com.google.Chrome"}}; },
         one, "profile_error", false, unchanged, false, 0},
        {"Chrome started before the preferences are written",
         [](ReleaseBench& b) {
             b.applications->onListing = [&b](int call) {
                 if (call == 2) b.applications->running = {{41, "com.google.Chrome"}};
             };
         },
         one, "profile_error", true, unchanged, false, 0},
        {"deletion refused",
         [](ReleaseBench& b) { b.keychain->deleteStatus = platform::kStatusAuthFailed; }, one, "keychain_error", false,
         unchanged, false, 0},
        {"deletion answers success but the certificate stays",
         [](ReleaseBench& b) { b.keychain->deleteStatus = platform::kStatusSuccess; }, one, "keychain_error", false,
         unchanged, false, 0},
        {"deletion answers not found", [](ReleaseBench& b) { b.keychain->deleteStatus = platform::kStatusItemNotFound; },
         one, "keychain_error", false, unchanged, false, 0},
        {"keychain listing fails", [](ReleaseBench& b) { b.keychain->listingStatus = platform::kStatusIO; }, one,
         "keychain_error", false, unchanged, false, 0},
        {"release token missing", [](ReleaseBench&) {},
         [](ReleaseBench& b) {
             Json entry = b.entry(b.owned.fingerprint);
             entry.erase("release_token");
             return Json::array({entry});
         },
         "plan_changed", false, unchanged, false, 0},
        {"empty entry", [](ReleaseBench&) {}, [](ReleaseBench&) { return Json::array({Json::object()}); },
         "plan_changed", false, unchanged, false, 0},
        {"no entries", [](ReleaseBench&) {}, [](ReleaseBench&) { return Json::array(); }, "", false, unchanged, false,
         0},
        {"an owned list holding anything but strings owns nothing: refused, nothing deleted",
         [](ReleaseBench& b) { b.config["ownedCertificates"].push_back(7); }, one, "certificate_error", false, unchanged,
         false, 0},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReleaseBench bench;
        c.arrange(bench);
        const bool listingFails = bench.keychain->listingStatus != 0;
        bench.keychain->listingStatus = 0;
        const bool ownedListed = bench.listed(bench.owned.fingerprint);
        bench.install();
        const Json configBefore = bench.config;
        if (listingFails) bench.keychain->listingStatus = platform::kStatusIO;

        EXPECT_EQ(bench.run(c.releases(bench)), c.failure);

        bench.keychain->listingStatus = 0;
        bench.keychain->deleteStatus.reset();
        EXPECT_TRUE(bench.listed(bench.foreign.fingerprint)) << "a foreign certificate is never deleted";
        EXPECT_EQ(bench.listed(bench.owned.fingerprint), ownedListed && !c.certificateGone);
        if (const std::optional<Json> rules = c.rulesAfter(bench)) {
            EXPECT_EQ(bench.rulesOnDisk(), *rules);
            const Json written = core::parseJson(testing::readFile(bench.preferencesFile));
            EXPECT_EQ(written["browser"], (Json{{"window", 3}})) << "other keys are kept";
            EXPECT_EQ(written["profile"]["name"], "Trabajo");
            EXPECT_EQ(written["profile"]["content_settings"]["exceptions"]["cookies"], (Json{{"a", 1}}));
            EXPECT_EQ(testing::readFile(bench.preferencesFile), core::serialize(written));
            EXPECT_EQ(testing::modeOf(bench.preferencesFile), 0600u);
        } else {
            EXPECT_EQ(testing::readFile(bench.preferencesFile), bench.preferencesBytes);
        }
        if (c.recordSaved) {
            const Json saved = bench.savedConfig();
            EXPECT_EQ(saved, bench.config) << "the record in memory is the one saved";
            EXPECT_EQ(saved["installed"], (Json{{"p2", "c2"}}));
            EXPECT_EQ(saved["profileFingerprints"], (Json{{"p2", "f2"}}));
            EXPECT_EQ(saved["ownedCertificates"], Json::array({"aaaa", "zzzz"}));
            Json rest = saved;
            Json restBefore = configBefore;
            for (const char* key : {"installed", "profileFingerprints", "ownedCertificates"}) {
                rest.erase(key);
                restBefore.erase(key);
            }
            EXPECT_EQ(rest, restBefore) << "nothing else in the record changes";
        } else {
            EXPECT_EQ(bench.savedConfig(), configBefore);
        }
        ASSERT_EQ(bench.releasedBodies().size(), static_cast<std::size_t>(c.confirmed));
        if (c.confirmed == 1) {
            EXPECT_EQ(bench.releasedBodies()[0],
                      (Json{{"profileId", "p1"}, {"certificateId", "c1"}, {"releaseToken", "rt-c1"}}));
            const panel::RecordedRequest request = bench.panel.requests("/released").at(0);
            EXPECT_EQ(request.method, "POST");
            EXPECT_EQ(request.header("Authorization"), "Bearer tok");
        }
    }
}

// A profile whose "Preferences" or whole folder is gone holds no rule: the entry is carried
// out and confirmed, and nothing is made in its place. Something there that is no plain file
// is still refused.
TEST(ReleaseCertificates, AProfileWithoutPreferencesHoldsNoRuleAndTheEntryCompletes) {
    namespace fs = std::filesystem;
    struct Case {
        const char* name;
        std::function<void(ReleaseBench&)> arrange;
        std::string failure;
    };
    const std::vector<Case> cases = {
        {"Preferences missing", [](ReleaseBench& b) { fs::remove(b.preferencesFile); }, ""},
        {"profile folder missing", [](ReleaseBench& b) { fs::remove_all(b.preferencesFile.parent_path()); }, ""},
        {"Preferences a folder",
         [](ReleaseBench& b) {
             fs::remove(b.preferencesFile);
             fs::create_directory(b.preferencesFile);
         },
         "profile_error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReleaseBench bench;
        bench.install();
        // Unlike in the table above, the case runs after install(), since it removes or replaces
        // files that must first exist.
        c.arrange(bench);
        const Json configBefore = bench.config;
        // symlink_status does not follow links and reports a missing path as a type of its own, so
        // one comparison covers all three cases: what was missing is still missing, and the folder
        // is still a folder.
        const auto kind = [&] { return fs::symlink_status(bench.preferencesFile).type(); };
        const fs::file_type before = kind();

        EXPECT_EQ(bench.run(Json::array({bench.entry(bench.owned.fingerprint)})), c.failure);

        // Holds for the refused case too, because the keychain step comes before the preferences
        // are looked at.
        EXPECT_FALSE(bench.listed(bench.owned.fingerprint));
        EXPECT_EQ(kind(), before);
        if (c.failure.empty()) {
            const Json saved = bench.savedConfig();
            EXPECT_EQ(saved["installed"], (Json{{"p2", "c2"}}));
            EXPECT_EQ(saved["ownedCertificates"], Json::array({"aaaa", "zzzz"}));
            EXPECT_EQ(bench.releasedBodies().size(), 1u);
        } else {
            EXPECT_EQ(bench.savedConfig(), configBefore);
            EXPECT_TRUE(bench.releasedBodies().empty());
        }
    }
}

TEST(ReleaseCertificates, AFailingEntryLeavesTheEarlierOnesCompleteAndConfirmed) {
    ReleaseBench bench;
    bench.install();
    Json broken = bench.entry(bench.foreign.fingerprint, "c9");
    broken.erase("release_token");
    // Only the first entry can succeed. The second lacks its token and names a foreign
    // certificate; "plan_changed" instead of "certificate_error" shows that the token is checked
    // before ownership. The third is never reached, so the panel hears of c1 alone.
    const Json releases = {bench.entry(bench.owned.fingerprint), broken, bench.entry(bench.foreign.fingerprint, "c8")};

    EXPECT_EQ(bench.run(releases), "plan_changed");

    EXPECT_FALSE(bench.listed(bench.owned.fingerprint));
    EXPECT_TRUE(bench.listed(bench.foreign.fingerprint));
    EXPECT_EQ(bench.rulesOnDisk(), (Json{{bench.first, bench.userRule}, {ReleaseBench::kOtherPattern, {{"setting", 1}}}}));
    EXPECT_EQ(bench.savedConfig()["installed"], (Json{{"p2", "c2"}}));
    EXPECT_EQ(bench.panel.paths(), std::vector<std::string>{"/released"});
    EXPECT_EQ(bench.releasedBodies().at(0)["certificateId"], "c1");
}

TEST(ReleaseCertificates, ReleasesByteIdenticalCopiesAndKeepsTheirKeys) {
    ReleaseBench bench;
    // The same certificate bytes give a second keychain item with the same fingerprint. Both items
    // must be deleted, since one left behind would keep the certificate listed.
    bench.keychain->addIdentity(bench.owned.certificateDer, "key-owned");
    bench.install();
    EXPECT_EQ(bench.run(Json::array({bench.entry(bench.owned.fingerprint)})), "");
    EXPECT_EQ(bench.keychain->deletions.size(), 2u);
    EXPECT_FALSE(bench.listed(bench.owned.fingerprint));
    const std::vector<std::string> keys = bench.keychain->keyNames();
    EXPECT_NE(std::find(keys.begin(), keys.end(), "key-owned"), keys.end()) << "only certificate items are deleted";
}

TEST(ReleaseCertificates, KeepsTheInstallationWhenAnotherCertificateIsRecorded) {
    ReleaseBench bench;
    // The profile has moved on to c-new while the entry still releases c1. Its installation and
    // fingerprint therefore stay, but the released fingerprint is no longer owned.
    bench.config["installed"]["p1"] = "c-new";
    bench.install();
    EXPECT_EQ(bench.run(Json::array({bench.entry(bench.owned.fingerprint)})), "");
    const Json saved = bench.savedConfig();
    EXPECT_EQ(saved["installed"], (Json{{"p1", "c-new"}, {"p2", "c2"}}));
    EXPECT_EQ(saved["profileFingerprints"], (Json{{"p1", bench.owned.fingerprint}, {"p2", "f2"}}));
    EXPECT_EQ(saved["ownedCertificates"], Json::array({"aaaa", "zzzz"}));
}

TEST(ReleaseCertificates, WritesTheRecordKeysBackWhenTheyWereMissing) {
    ReleaseBench bench;
    // The record starts without "installed" and "profileFingerprints". Saving adds them as empty
    // objects, and the owned list stays as an empty list instead of being dropped.
    bench.config = {{"mapping", Json::object()}, {"ownedCertificates", Json::array({bench.owned.fingerprint})}};
    bench.install();
    EXPECT_EQ(bench.run(Json::array({bench.entry(bench.owned.fingerprint)})), "");
    EXPECT_EQ(bench.savedConfig(), (Json{{"mapping", Json::object()},
                                         {"installed", Json::object()},
                                         {"profileFingerprints", Json::object()},
                                         {"ownedCertificates", Json::array()}}));
}

TEST(ReleaseCertificates, KeepsPreferencesThatChromeRewroteMeanwhile) {
    ReleaseBench bench;
    bench.install();
    // The extra line break leaves the parsed document the same, so comparing parsed contents would
    // miss Chrome's write and overwrite it.
    const std::string chromeBytes = bench.preferencesBytes + "\n";
    // Chrome starts, saves its preferences and quits between the agent's read and its write.
    bench.applications->onListing = [&](int call) {
        if (call == 2) testing::writeFile(bench.preferencesFile, chromeBytes);
    };
    EXPECT_EQ(bench.run(Json::array({bench.entry(bench.owned.fingerprint)})), "profile_error");
    EXPECT_EQ(testing::readFile(bench.preferencesFile), chromeBytes);
    // The certificate is already deleted, yet the record still names the installation. That is
    // what lets the entry be repeated below.
    EXPECT_EQ(bench.savedConfig()["installed"]["p1"], "c1");
    EXPECT_TRUE(bench.panel.requests().empty());

    // The next pass finds the certificate gone and finishes the entry.
    bench.applications->onListing = nullptr;
    EXPECT_EQ(bench.run(Json::array({bench.entry(bench.owned.fingerprint)})), "");
    EXPECT_EQ(bench.rulesOnDisk(), (Json{{bench.first, bench.userRule}, {ReleaseBench::kOtherPattern, {{"setting", 1}}}}));
    EXPECT_EQ(bench.releasedBodies().size(), 1u);
}

TEST(ReleaseCertificates, PassesOnFileFailuresAndTheConfirmation) {
    {
        SCOPED_TRACE("unparsable preferences");
        ReleaseBench bench;
        bench.install();
        testing::writeFile(bench.preferencesFile, "{not json");
        // The parser's error is no AgentError, so run() lets it through unchanged.
        EXPECT_THROW(bench.run(Json::array({bench.entry(bench.owned.fingerprint)})), Json::parse_error);
        EXPECT_EQ(testing::readFile(bench.preferencesFile), "{not json");
    }
    {
        SCOPED_TRACE("preferences behind a symbolic link");
        ReleaseBench bench;
        bench.install();
        const core::Path elsewhere = bench.mac.root.path() / "elsewhere";
        // The path still leads to the same readable file, now through a linked folder. The release
        // must refuse it and leave the target's bytes alone.
        std::filesystem::rename(bench.context->chromeRoot / "Profile 1", elsewhere);
        std::filesystem::create_directory_symlink(elsewhere, bench.context->chromeRoot / "Profile 1");
        EXPECT_EQ(bench.run(Json::array({bench.entry(bench.owned.fingerprint)})), "profile_error");
        EXPECT_EQ(testing::readFile(elsewhere / chrome::kPreferences), bench.preferencesBytes);
    }
    {
        SCOPED_TRACE("record cannot be saved");
        ReleaseBench bench;
        bench.install();
        // Clears the count of writes made by install(), so that the numbers below begin with the
        // release.
        bench.mac.files.reset();
        bench.mac.files.failAt(2, platform::fake::FaultyFiles::Mode::once);  // 1: preferences, 2: record
        EXPECT_THROW(bench.run(Json::array({bench.entry(bench.owned.fingerprint)})), platform::FileError);
        // The record is saved before the panel is told, so a failed save must leave the panel
        // without a confirmation.
        EXPECT_TRUE(bench.panel.requests().empty());
    }
    {
        SCOPED_TRACE("panel unreachable");
        ReleaseBench bench;
        bench.install();
        bench.panel.force("/released", 503);
        EXPECT_EQ(bench.run(Json::array({bench.entry(bench.owned.fingerprint)})), "connection_error");
        EXPECT_EQ(bench.savedConfig()["installed"], (Json{{"p2", "c2"}})) << "local work saved before the call";
        // Repeated with the panel back, the entry confirms without changing anything more.
        const std::string rewritten = testing::readFile(bench.preferencesFile);
        bench.panel.clearForced("/released");
        // The certificate is gone and its fingerprint no longer owned, which is not an error: only
        // a certificate still in the keychain needs to be owned. `first` now holds the user's
        // rule, which does not match the entry and so stays.
        EXPECT_EQ(bench.run(Json::array({bench.entry(bench.owned.fingerprint)})), "");
        EXPECT_EQ(testing::readFile(bench.preferencesFile), rewritten);
        // The request answered with 503 is recorded too, so the two bodies are the failed
        // confirmation and the repeated one.
        EXPECT_EQ(bench.releasedBodies().size(), 2u);
    }
}

}  // namespace
}  // namespace vorrel::keychain
