#include "core/record.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "platform/posix/posix_files.hpp"
#include "testing/temp_dir.hpp"

namespace vorrel::core {
namespace {

using testing::modeOf;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

class RecordFiles : public ::testing::Test {
protected:
    TempDir dir;
    platform::posix::PosixFiles files;
};

TEST_F(RecordFiles, WritesCompactSortedPrivateFileInNewPrivateDirectory) {
    const Path path = dir.path() / "support" / "nested" / "config.json";
    writeObject(files, Json::parse(R"({"z":1,"a":{"y":[3,{"c":1,"b":2}],"x":"é"}})"), path);
    EXPECT_EQ(readFile(path), R"({"a":{"x":"é","y":[3,{"b":2,"c":1}]},"z":1})");
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_EQ(modeOf(path.parent_path()), 0700u);
    EXPECT_EQ(modeOf(path.parent_path().parent_path()), 0700u);
}

TEST_F(RecordFiles, ReplacesAnExistingFileWholeAndLeavesNoTemporaryBehind) {
    const Path path = dir.path() / "config.json";
    writeFile(path, std::string(4096, 'x'));
    std::filesystem::permissions(path, std::filesystem::perms(0644));
    writeObject(files, Json{{"token", "t"}}, path);
    EXPECT_EQ(readFile(path), R"({"token":"t"})");
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST_F(RecordFiles, ReadingAcceptsObjectsAndListsOnly) {
    struct Case {
        std::string bytes;
        bool fails;
        Json expected;
    };
    const std::vector<Case> cases = {
        {R"({"token":"t"})", false, Json{{"token", "t"}}},
        {"[1,2]", false, Json::object()},
        {"true", true, {}},
        {"\"text\"", true, {}},
        {"", true, {}},
        {"{\"a\":", true, {}},
        {std::string(600, '[') + std::string(600, ']'), true, {}},
    };
    for (const auto& c : cases) {
        const Path path = dir.path() / "record.json";
        writeFile(path, c.bytes);
        if (c.fails) {
            EXPECT_THROW(readObject(files, path), Json::parse_error) << c.bytes.substr(0, 20);
        } else {
            EXPECT_EQ(readObject(files, path), c.expected) << c.bytes;
        }
    }
    EXPECT_THROW(readObject(files, dir.path() / "missing.json"), platform::FileError);
}

TEST(JsonValues, AreCountedExactlyAndATextOfMoreThanTheLimitIsRefusedBeforeParsing) {
    const std::vector<std::pair<std::string, std::size_t>> counted = {
        {"{}", 1},          {"[]", 1},         {"[ ]", 1},          {"[1]", 2},
        {"[1,2]", 3},       {R"({"a":{}})", 2}, {R"({"a":{},"b":[ 0 ]})", 4},
        {R"(["a,b{[", 1])", 3}, {R"(["\"],[", {"k":"}"}])", 4}, {"[\n{}\t,\r[ 1 ] ]", 4},
    };
    for (const auto& [text, values] : counted) {
        EXPECT_EQ(jsonValueCount(text), values) << text;
        EXPECT_NO_THROW(parseJson(text)) << text;
    }
    // A list of zeros holds one value for itself and one per zero.
    const auto zeros = [](std::size_t n) {
        std::string text = "[0";
        for (std::size_t i = 1; i < n; ++i) text += ",0";
        return text + "]";
    };
    EXPECT_EQ(parseJson(zeros(kMaxJsonValues - 1)).size(), kMaxJsonValues - 1);
    EXPECT_THROW(parseJson(zeros(kMaxJsonValues)), Json::parse_error);
    EXPECT_THROW(parseWipingJson(zeros(kMaxJsonValues)), Json::parse_error);
}

// A writer never leaves a file its reader would refuse: too many bytes for the reader's cap, or
// too many values. The file keeps what it held.
TEST_F(RecordFiles, WritesRefuseWhatReadsWouldRefuseAndChangeNothing) {
    const Path path = dir.path() / "config.json";
    writeFile(path, "{\"old\":1}");
    const Json atCap = {{"s", std::string(100 - 8, 'x')}};  // {"s":"…"}: exactly 100 bytes
    ASSERT_EQ(serialize(atCap).size(), 100u);
    writeObject(files, atCap, path, 100);
    EXPECT_EQ(readObject(files, path, 100), atCap);

    Json manyValues = {{"list", Json::array()}};
    for (std::size_t i = 0; i < kMaxJsonValues; ++i) manyValues["list"].push_back(0);
    const std::vector<std::pair<Json, std::size_t>> refused = {
        {{{"s", std::string(100 - 7, 'x')}}, 100},
        {{{"s", std::string(platform::kMaxFileBytes, 'x')}}, platform::kMaxFileBytes},
        {manyValues, platform::kMaxFileBytes},
    };
    for (const auto& [value, limit] : refused) {
        EXPECT_THROW(writeObject(files, value, path, limit), platform::FileError) << limit;
        EXPECT_EQ(readFile(path), serialize(atCap));
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
    }
    writeFile(path, serialize(Json{{"s", std::string(100 - 7, 'x')}}));
    EXPECT_THROW(readObject(files, path, 100), platform::FileError);
}

// The parser keeps the last few documents it parsed; a read must still give exactly what the
// file holds now, and a value handed out must be the caller's own.
TEST_F(RecordFiles, EveryReadGivesTheFilesCurrentContent) {
    const Path path = dir.path() / "record.json";
    writeFile(path, R"({"token":"aaaa"})");
    Json first = readObject(files, path);
    first["token"] = "changed by the caller";
    EXPECT_EQ(readObject(files, path), Json({{"token", "aaaa"}}));

    writeFile(path, R"({"token":"aaab"})");  // same size, last byte differs
    EXPECT_EQ(readObject(files, path), Json({{"token", "aaab"}}));

    for (int i = 0; i < 6; ++i) EXPECT_EQ(parseJson("{\"n\":" + std::to_string(i) + "}"), Json({{"n", i}}));
    EXPECT_EQ(readObject(files, path), Json({{"token", "aaab"}}));

    // A pass's document is read again in full every time: the same bytes give the value parsed
    // before, any change (even of one byte, at the same size) the new content, and a list the
    // empty object.
    LastRecord document;
    EXPECT_EQ(document.read(files, path).document(), Json({{"token", "aaab"}}));
    writeFile(path, R"({"token":"aaac"})");
    EXPECT_EQ(document.read(files, path).document(), Json({{"token", "aaac"}}));
    writeFile(path, "[1]");
    EXPECT_EQ(document.read(files, path).document(), Json::object());
    writeFile(path, R"({"token":"aaac")");
    EXPECT_THROW(document.read(files, path), Json::parse_error);

    writeFile(path, R"({"token":"aaab")");  // the same text cut short
    EXPECT_THROW(readObject(files, path), Json::parse_error);
    EXPECT_THROW(readObject(files, path), Json::parse_error);
    EXPECT_THROW(parseJson("true"), Json::parse_error);
    EXPECT_THROW(parseJson("true"), Json::parse_error);
}

// Each key read by its one rule: a value of another type is no value, an entry of another type
// no entry, and a list holding anything but strings no list.
TEST(RecordKeys, EachKeyIsReadByItsOneRule) {
    using Strings = std::set<std::string>;
    using Map = std::map<std::string, std::string>;
    struct Case {
        const char* name;
        Json document;
        std::function<void(const Record&)> check;
    };
    const std::vector<Case> cases = {
        {"nothing at all", Json::object(),
         [](const Record& r) {
             EXPECT_EQ(r.token(), std::nullopt);
             EXPECT_TRUE(r.mappedProfiles().empty());
             EXPECT_TRUE(r.ownedCertificates().empty());
             EXPECT_FALSE(r.separated() || r.isolationRequested() || r.isolationMoving() || r.launchersPending());
             EXPECT_FALSE(r.restartRecorded() || r.hasProfileNames() || r.hasPreviousRule("Default"));
             EXPECT_EQ(r.previousRule("Default"), Json(nullptr));
             EXPECT_EQ(r.previousOriginRules("Default"), Json::object());
         }},
        {"values of other types", Json::parse(R"({"token":5,"mapping":["p1"],"installed":["p1"],"isolationVersion":"1",
             "isolationRequested":1,"isolationMoving":"true","ownedCertificates":"aa","chromeRestartProfile":7,
             "chromeAuthorizations":[1],"profileFingerprints":"x","ruleRevisions":{"p1":"2"}})"),
         [](const Record& r) {
             EXPECT_EQ(r.token(), std::nullopt);
             EXPECT_TRUE(r.mappedProfiles().empty());
             EXPECT_FALSE(r.maps("p1"));
             EXPECT_EQ(r.installedCertificate("p1"), std::nullopt);
             EXPECT_FALSE(r.separated() || r.isolationRequested() || r.isolationMoving());
             EXPECT_TRUE(r.ownedCertificates().empty());
             EXPECT_EQ(r.restartProfile(), std::nullopt);
             EXPECT_TRUE(r.profileFingerprints().empty());
             EXPECT_FALSE(r.rulesAtRevision("p1", 2));
         }},
        {"entries of other types", Json::parse(R"({"mapping":{"p1":"Default","p2":5},"profileNames":{"p1":"Ana","p2":null},
             "profileFingerprints":{"p1":"aa","p2":["bb"]},"chromeAuthorizations":{"aa":1,"bb":"1","cc":1.0,"dd":2}})"),
         [](const Record& r) {
             // Every key of the mapping counts as mapped; only a string names a folder.
             EXPECT_EQ(r.mappedProfiles(), (std::vector<std::string>{"p1", "p2"}));
             EXPECT_TRUE(r.maps("p2"));
             EXPECT_EQ(r.folderOf("p2"), std::nullopt);
             EXPECT_EQ(r.folders(), (Map{{"p1", "Default"}}));
             EXPECT_EQ(r.profileNames(), (Map{{"p1", "Ana"}}));
             EXPECT_EQ(r.profileFingerprints(), (Map{{"p1", "aa"}}));
             EXPECT_TRUE(r.chromeAuthorized("aa"));
             for (const char* fingerprint : {"bb", "cc", "dd", "ee"}) EXPECT_FALSE(r.chromeAuthorized(fingerprint)) << fingerprint;
         }},
        {"lists of strings", Json::parse(R"({"ownedCertificates":["bb","aa","bb"],"authorizationNeedsAttention":["cc"]})"),
         [](const Record& r) {
             EXPECT_EQ(r.ownedCertificates(), (Strings{"aa", "bb"}));
             EXPECT_EQ(r.needingAttention(), (Strings{"cc"}));
         }},
        {"lists holding something else", Json::parse(R"({"ownedCertificates":["aa",null],"authorizationNeedsAttention":["cc",["dd"]]})"),
         [](const Record& r) {
             EXPECT_TRUE(r.ownedCertificates().empty());
             EXPECT_TRUE(r.needingAttention().empty());
         }},
        {"a restart with an id of another type", Json::parse(R"({"chromeRestartId":null,"chromeRestartMode":"migration"})"),
         [](const Record& r) {
             // Recorded, so nothing opens Chrome in its way, but with no id to finish it by.
             EXPECT_TRUE(r.restartRecorded());
             EXPECT_EQ(r.restartId(), std::nullopt);
             EXPECT_TRUE(r.migrationRestart());
         }},
        {"the separation", Json::parse(R"({"isolationVersion":1,"isolationRequested":true,"isolationMoving":true,"launchersPending":true})"),
         [](const Record& r) { EXPECT_TRUE(r.separated() && r.isolationRequested() && r.isolationMoving() && r.launchersPending()); }},
        {"a separation of another version", Json::parse(R"({"isolationVersion":2})"),
         [](const Record& r) { EXPECT_FALSE(r.separated()); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.check(Record(c.document));
    }
    EXPECT_EQ(Record(Json::array({1})).document(), Json::object());
}

// The writers change what they name and nothing else: keys the agent does not know, values of
// other types it does not write, and other entries stay as they were read.
TEST(RecordKeys, WritersKeepWhatTheyDoNotName) {
    const Json start = Json::parse(R"({"future":{"x":[1,2.5]},"installed":{"p1":"c1","p2":"c2"},
        "profileFingerprints":{"p1":"aa","p2":"bb"},"ruleRevisions":{"p2":1},"ownedCertificates":["aa",5,"bb"],
        "chromeAuthorizations":{"zz":"odd"},"previousRules":{"Default":null},"mapping":{"p1":"Default"}})");
    Record record(start);

    record.setInstallation("p2", "c3", std::nullopt, kRuleRevision);
    record.forgetInstallation("p1", "c-other");  // not the installed one: stays
    record.disown("aa");
    record.setAuthorizations({"aa"}, {"bb"});
    record.setPreviousRule("Profile 1", Json{{"rule", 1}});
    record.setRestart("r-1", std::nullopt);

    Json expected = start;
    expected["installed"]["p2"] = "c3";
    expected["profileFingerprints"].erase("p2");
    expected["ruleRevisions"]["p2"] = kRuleRevision;
    expected["ownedCertificates"] = Json::array({5, "bb"});
    expected["chromeAuthorizations"]["aa"] = 1;
    expected["authorizationNeedsAttention"] = Json::array({"bb"});
    expected["previousRules"]["Profile 1"] = {{"rule", 1}};
    expected["chromeRestartId"] = "r-1";
    EXPECT_EQ(record.document(), expected);

    record.forgetInstallation("p1", "c1");
    record.clearRestart();
    expected["installed"].erase("p1");
    expected["profileFingerprints"].erase("p1");
    expected.erase("chromeRestartId");
    EXPECT_EQ(record.document(), expected);

    // A key of another type is replaced whole when it is written.
    Record odd(Json{{"installed", Json::array({"p1"})}});
    odd.setInstallation("p1", "c1", "aa", kRuleRevision);
    EXPECT_EQ(odd.document(), (Json{{"installed", {{"p1", "c1"}}}, {"profileFingerprints", {{"p1", "aa"}}},
                                    {"ruleRevisions", {{"p1", kRuleRevision}}}}));
}

TEST(RecordKeys, ANewPairingKeepsOwnershipAndRulesAndASeparationsInstalledState) {
    const Json old = Json::parse(R"({"token":"old","agentId":"a-1","future":1,"ownedCertificates":"odd",
        "previousRules":{"Default":null},"chromeAuthorizations":{"aa":1},"profileFingerprints":{"p1":"aa"},
        "isolationVersion":1,"profileNames":{"p1":"Ana"},"launchersPending":true,"chromeRestartId":"r",
        "installed":{"p1":"c1","p2":"c2"},"ruleRevisions":{"p2":2},"mapping":{"p1":"Default","p2":"Profile 1"}})");
    const std::map<std::string, std::string> mapping = {{"p1", "Default"}, {"p3", "Profile 3"}};

    const Json fresh = {{"isolationRequested", true}, {"token", "new"}, {"agentId", 7}, {"mapping", {{"p1", "Default"}, {"p3", "Profile 3"}}},
                        {"installed", Json::object()}, {"ownedCertificates", "odd"}, {"previousRules", {{"Default", nullptr}}},
                        {"previousOriginRules", Json::object()}, {"chromeAuthorizations", {{"aa", 1}}},
                        {"authorizationNeedsAttention", Json::array()}, {"profileFingerprints", {{"p1", "aa"}}}};
    EXPECT_EQ(Record::forNewPairing(Record(old), "new", 7, mapping, false).document(), fresh);

    Json separated = fresh;
    separated["isolationVersion"] = 1;
    separated["profileNames"] = {{"p1", "Ana"}};
    separated["launchersPending"] = true;
    separated["installed"] = {{"p1", "c1"}};  // "ruleRevisions" holds nothing for the kept profiles
    EXPECT_EQ(Record::forNewPairing(Record(old), "new", 7, mapping, true).document(), separated);
}

TEST(JsonMembers, AMemberOfAnotherTypeReadsLikeAMissingOne) {
    const Json record = Json::parse(R"({"installed":["p1"],"token":5,"isolationVersion":"1","ok":1,"flag":true,
                                        "big":18446744073709551615})");
    EXPECT_EQ(objectMember(record, "installed"), Json::object());
    EXPECT_EQ(objectMember(record, "missing"), Json::object());
    EXPECT_EQ(stringMember(record, "token"), std::nullopt);
    EXPECT_FALSE(isInteger(record, "isolationVersion", 1));
    EXPECT_TRUE(isInteger(record, "ok", 1));
    EXPECT_FALSE(isInteger(record, "big", -1));
    EXPECT_TRUE(isTrue(record, "flag"));
    EXPECT_FALSE(isTrue(record, "ok"));
    EXPECT_EQ(object(Json::array()), Json::object());
}

}  // namespace
}  // namespace vorrel::core
