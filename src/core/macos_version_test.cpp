#include "core/macos_version.hpp"

#include <gtest/gtest.h>

#include "core/plist.hpp"
#include "platform/posix/posix_files.hpp"
#include "testing/temp_dir.hpp"

namespace vorrel::core {
namespace {

TEST(MacosVersion, ReadsTheProductVersionTextsAMacWrites) {
    const struct {
        const char* text;
        std::optional<MacosVersion> expected;
    } cases[] = {
        {"13.6", MacosVersion{13, 6, 0}}, {"14.7.1", MacosVersion{14, 7, 1}}, {"15", MacosVersion{15, 0, 0}},
        {"", std::nullopt},    {"15.", std::nullopt},    {".15", std::nullopt},      {"15.0.1.2", std::nullopt},
        {"15a", std::nullopt}, {"-15", std::nullopt},    {"99999.0", std::nullopt},  {"15..1", std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(parseMacosVersion(text), expected) << text;
    EXPECT_LT(MacosVersion(13, 6, 0), MacosVersion(15, 0, 0));
    EXPECT_FALSE(readsModernPkcs12({14, 9, 9}));
    EXPECT_TRUE(readsModernPkcs12({15, 0, 0}));
}

TEST(MacosVersion, ComesFromSystemVersionPlistUnderTheRootOrIsUnknown) {
    testing::TempDir root;
    platform::posix::PosixFiles files;
    EXPECT_EQ(macosVersion(files, root.path()), std::nullopt) << "no file";

    const platform::Path file = root.path() / kSystemVersionFile;
    std::filesystem::create_directories(file.parent_path());
    testing::writeFile(file, systemVersionPlist("15.1"));
    EXPECT_EQ(macosVersion(files, root.path()), (MacosVersion{15, 1, 0}));

    for (const std::string& damaged : {std::string("not a property list"), plistXml(Json{{"ProductVersion", 15}}),
                                       plistXml(Json{{"ProductName", "macOS"}}), plistXml(Json::array({"15.1"}))}) {
        testing::writeFile(file, damaged);
        EXPECT_EQ(macosVersion(files, root.path()), std::nullopt) << damaged;
    }
}

}  // namespace
}  // namespace vorrel::core
