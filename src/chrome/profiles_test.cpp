#include "chrome/profiles.hpp"

#include <gtest/gtest.h>
#include <unicode/locid.h>

#include "testing/test_context.hpp"

namespace vorrel::chrome {

// Has to be in the namespace of ChromeProfile itself: GoogleTest finds it through the argument's
// type, and that lookup would not see it inside the unnamed namespace.
void PrintTo(const ChromeProfile& profile, std::ostream* out) { *out << "(" << profile.folder << ", " << profile.name << ")"; }

namespace {

using testing::TestMac;
using testing::writeFile;

// Sets ICU's default locale for one test and puts the previous one back.
class DefaultLocale {
public:
    // The previous locale is copied before the new one is set. The default belongs to the whole
    // process, so a test that left it changed would affect those after it.
    explicit DefaultLocale(const char* name) : previous_(icu::Locale::getDefault()) {
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale::setDefault(icu::Locale(name), status);
    }
    ~DefaultLocale() {
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale::setDefault(previous_, status);
    }

private:
    icu::Locale previous_;
};

class ChromeProfiles : public ::testing::Test {
protected:
    // Overwrites the file on each call, so one fixture can go through many cases in turn.
    std::vector<ChromeProfile> listed(const std::string& localState) {
        writeFile(mac.context().chromeRoot / "Local State", localState);
        return chromeProfiles(mac.context());
    }
    TestMac mac;
};

TEST_F(ChromeProfiles, KeepsProfileFoldersOnlyNamesThemAndSortsLikeFinder) {
    struct Case {
        const char* what;
        std::string localState;
        std::vector<ChromeProfile> expected;
    };
    const std::vector<Case> cases = {
        {"only Default and Profile N",
         R"({"profile":{"info_cache":{"Default":{"name":"A"},"Profile 1":{"name":"B"},"Profile 10":{"name":"C"},
             "Guest Profile":{"name":"G"},"System Profile":{"name":"S"},"profile 2":{"name":"p"},
             "Profile 3a":{"name":"x"},"Profile ":{"name":"y"},"Profile  4":{"name":"z"},"Profile 5 ":{}}}})",
         {{"Default", "A"}, {"Profile 1", "B"}, {"Profile 10", "C"}}},
        {"missing or non-string names fall back to the folder",
         R"({"profile":{"info_cache":{"Profile 1":{},"Profile 2":{"name":7},"Profile 3":"text","Profile 4":{"name":""}}}})",
         {{"Profile 4", ""}, {"Profile 1", "Profile 1"}, {"Profile 2", "Profile 2"}, {"Profile 3", "Profile 3"}}},
        {"display name, not folder, decides",
         R"({"profile":{"info_cache":{"Profile 2":{"name":"b"},"Profile 10":{"name":"a"}}}})",
         {{"Profile 10", "a"}, {"Profile 2", "b"}}},
        {"digit runs by value",
         R"({"profile":{"info_cache":{"Profile 1":{"name":"Perfil 10"},"Profile 2":{"name":"Perfil 9"},
             "Profile 3":{"name":"Perfil 100"}}}})",
         {{"Profile 2", "Perfil 9"}, {"Profile 1", "Perfil 10"}, {"Profile 3", "Perfil 100"}}},
        {"letter case ignored",
         R"({"profile":{"info_cache":{"Profile 1":{"name":"Beta"},"Profile 2":{"name":"alpha"},"Default":{"name":"GAMMA"}}}})",
         {{"Profile 2", "alpha"}, {"Profile 1", "Beta"}, {"Default", "GAMMA"}}},
        {"names equal but for case in one fixed order, upper case first, whatever order they were read in",
         R"({"profile":{"info_cache":{"Profile 2":{"name":"same"},"Default":{"name":"Same"},"Profile 1":{"name":"SAME"}}}})",
         {{"Profile 1", "SAME"}, {"Default", "Same"}, {"Profile 2", "same"}}},
        {"empty info_cache", R"({"profile":{"info_cache":{}}})", {}},
        {"root is a list", R"([{"profile":{"info_cache":{"Default":{"name":"A"}}}}])", {}},
        {"profile is not an object", R"({"profile":[1]})", {}},
        {"info_cache is a list", R"({"profile":{"info_cache":["Default"]}})", {}},
        {"no profile member", R"({"os_crypt":{}})", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(listed(c.localState), c.expected) << c.what;
}

TEST_F(ChromeProfiles, ReadsTheDefaultDataDirectoryEvenWithinAProfileScope) {
    writeFile(mac.context().chromeRoot / "Local State", R"({"profile":{"info_cache":{"Default":{"name":"Shared"}}}})");
    // A different name in the scope's own directory, so the result shows which of the two files
    // was read.
    writeFile(mac.home / "separated" / "Local State", R"({"profile":{"info_cache":{"Profile 1":{"name":"Own"}}}})");
    core::OperationScope scope(mac.context());
    scope.set("id", mac.home / "separated");
    EXPECT_EQ(chromeProfiles(mac.context()), (std::vector<ChromeProfile>{{"Default", "Shared"}}));
}

TEST_F(ChromeProfiles, ReadAndParseFailuresArePassedUp) {
    // Nothing has been written yet, so the file does not exist.
    EXPECT_THROW(chromeProfiles(mac.context()), platform::FileError);
    // A bare number or text is valid JSON but is refused here like broken input, whereas a list at
    // the root parses and gives an empty list.
    for (const std::string bytes : {"", "{\"profile\":", "7", "\"text\""}) {
        writeFile(mac.context().chromeRoot / "Local State", bytes);
        EXPECT_THROW(chromeProfiles(mac.context()), core::Json::parse_error) << bytes;
    }
}

TEST_F(ChromeProfiles, ChromiumWrittenLocalStateListsItsProfile) {
    // Holds the reader to a file with all the members a browser writes, not just the few in the
    // texts above.
    writeFile(mac.context().chromeRoot / "Local State", testing::readFile(testing::fixtures() / "chromium-156" / "Local State"));
    EXPECT_EQ(chromeProfiles(mac.context()), (std::vector<ChromeProfile>{{"Default", "Your Chromium"}}));
}

TEST(FinderCompare, CaseIgnoredDigitsByValueAccentsStillOrderedInEveryLocale) {
    for (const char* locale : {"es_ES", "en_US", "en_US_POSIX", "de_DE", "root"}) {
        DefaultLocale scoped(locale);
        // Case counts only between names otherwise equal: upper case first.
        EXPECT_LT(finderCompare("TRABAJO", "Trabajo"), 0) << locale;
        EXPECT_LT(finderCompare("trabajo", "TRABAJOS"), 0) << locale;
        EXPECT_LT(finderCompare("Perfil 9", "Perfil 10"), 0) << locale;
        EXPECT_LT(finderCompare("perfil 9", "Perfil 10"), 0) << locale;
        EXPECT_GT(finderCompare("Perfil 010", "Perfil 9"), 0) << locale;
        EXPECT_LT(finderCompare("alpha", "Beta"), 0) << locale;
        EXPECT_LT(finderCompare("Casa", "Cása"), 0) << locale;
        EXPECT_LT(finderCompare("Cása", "Cbsa"), 0) << locale;
        EXPECT_LT(finderCompare("", "a"), 0) << locale;
    }
}

}  // namespace
}  // namespace vorrel::chrome
