#include "core/record.hpp"

#include <gtest/gtest.h>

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
    ParsedDocument document;
    EXPECT_EQ(document.read(files, path), Json({{"token", "aaab"}}));
    writeFile(path, R"({"token":"aaac"})");
    EXPECT_EQ(document.read(files, path), Json({{"token", "aaac"}}));
    writeFile(path, "[1]");
    EXPECT_EQ(document.read(files, path), Json::object());
    writeFile(path, R"({"token":"aaac")");
    EXPECT_THROW(document.read(files, path), Json::parse_error);

    writeFile(path, R"({"token":"aaab")");  // the same text cut short
    EXPECT_THROW(readObject(files, path), Json::parse_error);
    EXPECT_THROW(readObject(files, path), Json::parse_error);
    EXPECT_THROW(parseJson("true"), Json::parse_error);
    EXPECT_THROW(parseJson("true"), Json::parse_error);
}

TEST(RecordKeys, OwnedCertificatesAreTheStringsOfAListOfStringsOnly) {
    const std::vector<std::pair<Json, std::set<std::string>>> cases = {
        {Json::object(), {}},
        {{{"ownedCertificates", "aa"}}, {}},
        {{{"ownedCertificates", {{"aa", 1}}}}, {}},
        {{{"ownedCertificates", Json::array({"bb", "aa", "bb"})}}, {"aa", "bb"}},
        {{{"ownedCertificates", Json::array({"aa", nullptr})}}, {}},
        {{{"ownedCertificates", Json::array({"aa", Json::array({"bb"})})}}, {}},
    };
    for (const auto& [record, owned] : cases) EXPECT_EQ(ownedCertificates(record), owned) << record.dump();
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
