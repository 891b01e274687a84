#include "isolation/launchers.hpp"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <functional>
#include <optional>

#include "core/errors.hpp"
#include "core/plist.hpp"
#include "platform/text.hpp"
#include "testing/failures.hpp"
#include "testing/test_context.hpp"

extern char** environ;

namespace vorrel::isolation {
namespace {

namespace fs = std::filesystem;
using core::Json;
using platform::Path;
using testing::readFile;
using testing::TestMac;
using testing::writeFile;

const std::string kDot = "\u00B7";
const std::string kIdA = "1B0D6A52-7C1E-4F7A-9D1C-0A1B2C3D4E5F";
const std::string kIdB = "2c7e9f10-3a4b-4c5d-8e6f-708192a3b4c5";
// The bytes a launcher name may have: a bundle's name is one file name (255 bytes on a Mac's
// disks) holding "Vorrel · " and ".app" besides.
const std::size_t kRoom = 255 - std::string("Vorrel \u00B7 .app").size();

std::string repeated(const std::string& text, std::size_t times) {
    std::string result;
    for (std::size_t i = 0; i < times; ++i) result += text;
    return result;
}

int runProgram(const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class Launchers : public ::testing::Test {
protected:
    Path folder() { return mac.home / "Applications" / "Vorrel Profiles"; }
    std::set<std::string> bundles() {
        std::set<std::string> names;
        if (!fs::exists(folder())) return names;
        for (const auto& entry : fs::directory_iterator(folder())) names.insert(entry.path().filename().string());
        return names;
    }
    Json plistOf(const std::string& bundle) { return core::parsePlist(readFile(folder() / bundle / "Contents" / "Info.plist")); }
    std::string codeFor(const Json& config) {
        try {
            profileLaunchers(mac.context(), core::Record(config));
            return "none";
        } catch (const core::AgentError& error) {
            return error.wireCode();
        }
    }
    TestMac mac;
};

TEST_F(Launchers, OneBundlePerMappedProfileNamedAfterItsDisplayName) {
    struct Expected {
        std::string name;  // the launcher name, after "Vorrel · "
        std::string id;
    };
    struct Case {
        const char* what;
        Json config;
        std::vector<Expected> expected;
    };
    const std::vector<Case> cases = {
        {"display names",
         {{"mapping", {{kIdA, "Profile 1"}, {kIdB, "Profile 2"}}}, {"profileNames", {{kIdA, "Trabajo"}, {kIdB, "Personal"}}}},
         {{"Trabajo", kIdA}, {"Personal", kIdB}}},
        {"one display name twice",
         {{"mapping", {{kIdA, "Default"}, {kIdB, "Profile 2"}}}, {"profileNames", {{kIdA, "Persona 1"}, {kIdB, "Persona 1"}}}},
         {{"Persona 1 " + kDot + " Default", kIdA}, {"Persona 1 " + kDot + " Profile 2", kIdB}}},
        {"no display names", {{"mapping", {{kIdA, "Profile 1"}}}}, {{"Profile 1", kIdA}}},
        {"display names not an object", {{"mapping", {{kIdA, "Profile 1"}}}, {"profileNames", "x"}}, {{"Profile 1", kIdA}}},
        {"slash and line feed",
         {{"mapping", {{kIdA, "Profile 1"}}}, {"profileNames", {{kIdA, "Casa/Oficina\nNorte"}}}},
         {{"Casa-Oficina Norte", kIdA}}},
        {"names equal once slashes are replaced",
         {{"mapping", {{kIdA, "Profile 1"}, {kIdB, "Profile 2"}}}, {"profileNames", {{kIdA, "A/B"}, {kIdB, "A-B"}}}},
         {{"A-B " + kDot + " Profile 1", kIdA}, {"A-B " + kDot + " Profile 2", kIdB}}},
        // A Mac volume ignores letter case and how an accent is written: these are one bundle there.
        {"names that differ only in letter case",
         {{"mapping", {{kIdA, "Profile 1"}, {kIdB, "Profile 2"}}}, {"profileNames", {{kIdA, "Ana"}, {kIdB, "ana"}}}},
         {{"Ana " + kDot + " Profile 1", kIdA}, {"ana " + kDot + " Profile 2", kIdB}}},
        {"one name composed and decomposed",
         {{"mapping", {{kIdA, "Profile 1"}, {kIdB, "Profile 2"}}}, {"profileNames", {{kIdA, "Jos\u00e9"}, {kIdB, "Jose\u0301"}}}},
         {{"Jos\u00e9 " + kDot + " Profile 1", kIdA}, {"Jose\u0301 " + kDot + " Profile 2", kIdB}}},
        {"mapping value not a string",
         {{"mapping", {{kIdA, 3}, {kIdB, "Profile 2"}}}, {"profileNames", {{kIdA, "Igual"}, {kIdB, "Igual"}}}},
         {{"Igual " + kDot + " 1B0D6A52", kIdA}, {"Igual " + kDot + " Profile 2", kIdB}}},
        {"neither name nor folder", {{"mapping", {{kIdA, Json::array()}}}}, {{kIdA, kIdA}}},
        {"control characters, NUL among them",
         {{"mapping", {{kIdA, "Profile 1"}}}, {"profileNames", {{kIdA, std::string("A\x01" "B\tC\x7f" "D\0E\xC2\x85" "F", 12)}}}},
         {{"A B C D E F", kIdA}}},
        {"a name longer than a file name may be", {{"mapping", {{kIdA, "Profile 1"}}}, {"profileNames", {{kIdA, std::string(300, 'n')}}}},
         {{std::string(kRoom, 'n'), kIdA}}},
        {"a long name cut before a character, never inside one",
         {{"mapping", {{kIdA, "Profile 1"}}}, {"profileNames", {{kIdA, "x" + repeated("\u00E9", 150)}}}},
         {{"x" + repeated("\u00E9", (kRoom - 1) / 2), kIdA}}},
        {"two long names that differ only past the cut",
         {{"mapping", {{kIdA, "Profile 1"}, {kIdB, "Profile 2"}}},
          {"profileNames", {{kIdA, std::string(300, 'n') + "A"}, {kIdB, std::string(300, 'n') + "B"}}}},
         {{std::string(kRoom - (" " + kDot + " Profile 1").size(), 'n') + " " + kDot + " Profile 1", kIdA},
          {std::string(kRoom - (" " + kDot + " Profile 2").size(), 'n') + " " + kDot + " Profile 2", kIdB}}},
        {"no mapping", {{"profileNames", {{kIdA, "Trabajo"}}}}, {}},
    };
    for (const auto& c : cases) {
        fs::remove_all(folder());
        profileLaunchers(mac.context(), core::Record(c.config));
        std::set<std::string> expectedBundles;
        for (const auto& e : c.expected) expectedBundles.insert("Vorrel " + kDot + " " + e.name + ".app");
        EXPECT_EQ(bundles(), expectedBundles) << c.what;
        std::set<std::string> onAMac;
        for (const auto& bundle : bundles()) onAMac.insert(platform::text::volumeNameKey(bundle));
        EXPECT_EQ(onAMac.size(), expectedBundles.size()) << c.what << ": two launchers are one bundle on a Mac";
        for (const auto& bundle : bundles()) EXPECT_LE(bundle.size(), 255u) << c.what;
        for (const auto& e : c.expected) {
            const std::string bundle = "Vorrel " + kDot + " " + e.name + ".app";
            std::string lower = e.id;
            for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            EXPECT_EQ(plistOf(bundle), (Json{{"CFBundleIdentifier", "es.vorrel.profile." + lower},
                                             {"CFBundleName", "Vorrel " + kDot + " " + e.name},
                                             {"CFBundleExecutable", "launch"},
                                             {"CFBundlePackageType", "APPL"},
                                             {"LSUIElement", true}}))
                << c.what;
            const Path script = folder() / bundle / "Contents" / "MacOS" / "launch";
            EXPECT_EQ(readFile(script), "#!/bin/sh\nexec '" + (mac.context().support / "vorrel-certificates").string() +
                                            "' open-profile '" + e.id + "'\n")
                << c.what;
            EXPECT_EQ(testing::modeOf(script), 0700u) << c.what;
            EXPECT_EQ(testing::modeOf(folder() / bundle), 0755u) << c.what;
        }
    }
}

TEST_F(Launchers, RunningAgainRewritesTheSameFilesAndKeepsOldBundles) {
    Json config = {{"mapping", {{kIdA, "Profile 1"}, {kIdB, "Profile 2"}}}, {"profileNames", {{kIdA, "Trabajo"}, {kIdB, "Casa"}}}};
    profileLaunchers(mac.context(), core::Record(config));
    const std::string plist = readFile(folder() / ("Vorrel " + kDot + " Trabajo.app") / "Contents" / "Info.plist");
    writeFile(folder() / ("Vorrel " + kDot + " Casa.app") / "Contents" / "MacOS" / "launch", "stale");
    profileLaunchers(mac.context(), core::Record(config));
    EXPECT_EQ(readFile(folder() / ("Vorrel " + kDot + " Trabajo.app") / "Contents" / "Info.plist"), plist);
    EXPECT_NE(readFile(folder() / ("Vorrel " + kDot + " Casa.app") / "Contents" / "MacOS" / "launch"), "stale");

    config["profileNames"][kIdA] = "Oficina";
    config["mapping"].erase(kIdB);
    profileLaunchers(mac.context(), core::Record(config));
    EXPECT_EQ(bundles(), (std::set<std::string>{"Vorrel " + kDot + " Trabajo.app", "Vorrel " + kDot + " Oficina.app",
                                                "Vorrel " + kDot + " Casa.app"}));
}

TEST_F(Launchers, NeverOverwritesABundleThatIsNotThisProfilesLauncher) {
    const Json config = {{"mapping", {{kIdA, "Profile 1"}, {kIdB, "Profile 2"}}}, {"profileNames", {{kIdA, "A"}, {kIdB, "B"}}}};
    const Path foreign = folder() / ("Vorrel " + kDot + " B.app");
    struct Case {
        const char* what;
        std::string plist;  // empty: no Info.plist at all
        std::string code;
    };
    const std::vector<Case> cases = {
        {"another application", core::plistXml(Json{{"CFBundleIdentifier", "com.example.other"}}), "migration_error"},
        {"this profile's own launcher", core::plistXml(Json{{"CFBundleIdentifier", "es.vorrel.profile." + kIdB}}), "none"},
        {"the identifier of the other profile", core::plistXml(Json{{"CFBundleIdentifier", "es.vorrel.profile." + std::string("1b0d6a52-7c1e-4f7a-9d1c-0a1b2c3d4e5f")}}), "migration_error"},
        {"no identifier", core::plistXml(Json{{"CFBundleName", "B"}}), "migration_error"},
        {"identifier not a string", core::plistXml(Json{{"CFBundleIdentifier", 5}}), "migration_error"},
        {"not a dictionary", core::plistXml(Json::array({"es.vorrel.profile." + kIdB})), "migration_error"},
        {"not a property list", "garbage", "thrown"},
        {"no Info.plist", "", "thrown"},
    };
    for (const auto& c : cases) {
        fs::remove_all(folder());
        fs::create_directories(foreign / "Contents");
        if (!c.plist.empty()) writeFile(foreign / "Contents" / "Info.plist", c.plist);
        std::string code;
        try {
            code = codeFor(config);
        } catch (const std::exception&) {
            code = "thrown";
        }
        EXPECT_EQ(code, c.code) << c.what;
        if (c.code == "none") continue;
        // The launcher before it in the same call is written; the foreign bundle is untouched.
        EXPECT_TRUE(fs::exists(folder() / ("Vorrel " + kDot + " A.app") / "Contents" / "MacOS" / "launch")) << c.what;
        EXPECT_FALSE(fs::exists(foreign / "Contents" / "MacOS")) << c.what;
        if (!c.plist.empty()) {
            EXPECT_EQ(readFile(foreign / "Contents" / "Info.plist"), c.plist) << c.what;
        }
    }
}

// What the launchers would refuse is found without writing anything, so that a caller can
// refuse before it closes Chrome.
TEST_F(Launchers, TheCheckFindsWhatWouldBeRefusedAndWritesNothing) {
    const Json config = {{"mapping", {{kIdA, "Profile 1"}, {kIdB, "Profile 2"}}}, {"profileNames", {{kIdA, "A"}, {kIdB, "B"}}}};
    const Path foreign = folder() / ("Vorrel " + kDot + " B.app");
    const Path elsewhere = mac.home / "elsewhere";
    struct Case {
        const char* what;
        std::function<void()> prepare;
        std::optional<std::string> code;
    };
    const std::vector<Case> cases = {
        {"nothing there yet", [] {}, std::nullopt},
        {"this profile's own launcher", [&] { profileLaunchers(mac.context(), core::Record(config)); }, std::nullopt},
        {"a foreign application with a launcher's name",
         [&] { writeFile(foreign / "Contents" / "Info.plist", core::plistXml(Json{{"CFBundleIdentifier", "com.example.b"}})); },
         "migration_error"},
        {"the launcher folder planted as a link elsewhere",
         [&] {
             fs::create_directories(elsewhere);
             fs::create_directories(folder().parent_path());
             fs::create_directory_symlink(elsewhere, folder());
         },
         "migration_error"},
    };
    for (const auto& c : cases) {
        fs::remove_all(mac.home / "Applications");
        fs::remove_all(elsewhere);
        c.prepare();
        const std::set<std::string> before = bundles();
        EXPECT_EQ(testing::failureCode([&] { checkLaunchers(mac.context(), core::Record(config)); }), c.code) << c.what;
        EXPECT_EQ(bundles(), before) << c.what;
        // The launchers themselves refuse alike, and write nothing through the link.
        EXPECT_EQ(testing::failureCode([&] { profileLaunchers(mac.context(), core::Record(config)); }), c.code) << c.what;
        EXPECT_TRUE(!fs::exists(elsewhere) || fs::is_empty(elsewhere)) << c.what;
    }

    // Two launchers whose bundles are one on a Mac volume: a third name equal to the first
    // one's with its folder.
    fs::remove_all(mac.home / "Applications");
    const Json clash = {{"mapping", {{kIdA, "Profile 1"}, {kIdB, "Profile 2"}, {"3F9A8B7C-6D5E-4F3A-8B2C-1D0E9F8A7B6C", "Profile 3"}}},
                        {"profileNames", {{kIdA, "Ana"}, {kIdB, "ana"}, {"3F9A8B7C-6D5E-4F3A-8B2C-1D0E9F8A7B6C", "ANA " + kDot + " profile 1"}}}};
    EXPECT_EQ(testing::failureCode([&] { checkLaunchers(mac.context(), core::Record(clash)); }), "migration_error");
    EXPECT_FALSE(fs::exists(folder()));
}

TEST(ShellQuote, EveryTextIsOneShellWord) {
    EXPECT_EQ(shellQuote(""), "''");
    EXPECT_EQ(shellQuote("it's"), "'it'\\''s'");
    for (const std::string text : {"", "a b", "it's", "''", "$(touch x) `y` $HOME", "a\\b\"c", "line\nbreak", "*", "-n"}) {
        testing::TempDir dir;
        const Path output = dir.path() / "out";
        const std::string command = "printf '%s' " + shellQuote(text) + " > \"$0\"";
        ASSERT_EQ(runProgram({"/bin/sh", "-c", command, output.string()}), 0) << text;
        EXPECT_EQ(readFile(output), text);
        EXPECT_FALSE(fs::exists(dir.path() / "x"));
    }
}

TEST_F(Launchers, TheScriptRunsTheAgentWithExactlyOpenProfileAndTheId) {
    mac.context().support = mac.home / "Library" / "Application Support" / "O'Brien's Mac" / "Vorrel Certificate Assistant";
    const Path agent = mac.context().support / "vorrel-certificates";
    // Records its arguments, one per line, after their count.
    writeFile(agent, "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > \"$0.arguments\"\n");
    fs::permissions(agent, fs::perms(0700));

    const std::string id = "ABCDEF01-2345-4678-9ABC-DEF012345678";
    profileLaunchers(mac.context(), core::Record(Json{{"mapping", {{id, "Profile 1"}}}}));
    const Path script = folder() / ("Vorrel " + kDot + " Profile 1.app") / "Contents" / "MacOS" / "launch";

    ASSERT_EQ(runProgram({"/bin/sh", script.string()}), 0);
    EXPECT_EQ(readFile(agent.string() + ".arguments"), "2\nopen-profile\n" + id + "\n");
    fs::remove(agent.string() + ".arguments");
    ASSERT_EQ(runProgram({script.string()}), 0);  // started directly, as Launch Services would
    EXPECT_EQ(readFile(agent.string() + ".arguments"), "2\nopen-profile\n" + id + "\n");
    EXPECT_EQ(plistOf("Vorrel " + kDot + " Profile 1.app")["CFBundleIdentifier"], "es.vorrel.profile.abcdef01-2345-4678-9abc-def012345678");
}

}  // namespace
}  // namespace vorrel::isolation
