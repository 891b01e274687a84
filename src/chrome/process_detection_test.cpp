#include "chrome/process_detection.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "testing/test_context.hpp"

namespace vorrel::chrome {
namespace {

using Arguments = std::vector<std::string>;

std::string zeros(std::size_t n) { return std::string(n, '\0'); }

// A raw area: the count, then whatever bytes follow it.
std::string area(std::uint32_t count, const std::string& rest) {
    std::string bytes(sizeof count, '\0');
    std::memcpy(bytes.data(), &count, sizeof count);
    return bytes + rest;
}

// The usual shape: executable path, padding, each argument ending in a zero, an environment.
std::string usual(const Arguments& arguments, const std::string& environment = "PATH=/usr/bin") {
    std::string rest = "/Applications/Google Chrome.app/Contents/MacOS/Google Chrome" + zeros(4);
    for (const auto& argument : arguments) rest += argument + zeros(1);
    return area(static_cast<std::uint32_t>(arguments.size()), rest + environment + zeros(1));
}

TEST(ParseArgumentAreaTest, FollowsTheCountPaddingAndTextRules) {
    struct Case {
        const char* name;
        std::string bytes;
        std::optional<Arguments> expected;
    };
    const Arguments chrome = {"/Applications/Google Chrome.app/Contents/MacOS/Google Chrome",
                              "--user-data-dir=/tmp/profile one"};
    const std::vector<Case> cases = {
        {"usual area, environment left out", usual(chrome), chrome},
        {"no padding after the path", area(2, "/exe" + zeros(1) + "a" + zeros(1) + "b" + zeros(1)), Arguments{"a", "b"}},
        {"long padding", area(1, "/exe" + zeros(37) + "a" + zeros(1)), Arguments{"a"}},
        {"empty executable path", area(1, zeros(3) + "a" + zeros(1)), Arguments{"a"}},
        {"last argument runs to the end", area(2, "/exe" + zeros(2) + "a" + zeros(1) + "b"), Arguments{"a", "b"}},
        {"empty string after the counted ones", area(1, "/exe" + zeros(1) + "a" + zeros(2) + "X=1"), Arguments{"a"}},
        {"invalid text in the path and environment is never read",
         area(1, "/\xff" + zeros(1) + "a" + zeros(1) + "\xc0\xaf" + zeros(1)), Arguments{"a"}},
        {"multi-byte text", usual({"Chrome", "--user-data-dir=/Users/a/Perfil ñ €"}),
         Arguments{"Chrome", "--user-data-dir=/Users/a/Perfil ñ €"}},
        {"four bytes", area(1, ""), std::nullopt},
        {"count without any path", area(1, "a"), std::nullopt},
        {"path never ends", area(1, "/exe"), std::nullopt},
        {"nothing after the path", area(1, "/exe" + zeros(8)), std::nullopt},
        {"count of zero", usual({}), std::nullopt},
        {"count above 9999", area(10000, "/exe" + zeros(1) + "a" + zeros(1)), std::nullopt},
        {"negative count", area(0xFFFFFFFFu, "/exe" + zeros(1) + "a" + zeros(1)), std::nullopt},
        {"fewer arguments than counted", area(3, "/exe" + zeros(1) + "a" + zeros(1) + "b" + zeros(1)), std::nullopt},
        {"empty argument among the counted", area(3, "/exe" + zeros(1) + "a" + zeros(2) + "b" + zeros(1)), std::nullopt},
        {"invalid byte", usual({"Chrome", "\xff"}), std::nullopt},
        {"overlong form", usual({"Chrome", "\xc0\xaf"}), std::nullopt},
        {"surrogate", usual({"Chrome", "\xed\xa0\x80"}), std::nullopt},
        {"beyond U+10FFFF", usual({"Chrome", "\xf4\x90\x80\x80"}), std::nullopt},
        {"sequence cut short", usual({"Chrome", "--user-data-dir=/tmp/\xe2\x82"}), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parseArgumentArea(c.bytes), c.expected) << c.name;

    Arguments many(9999, "x");
    EXPECT_EQ(parseArgumentArea(usual(many)), many);
}

TEST(ProcessArgumentsTest, ReadsTheAreaOfTheProcessTable) {
    testing::TestMac mac;
    mac.fakeProcesses().setArguments(10, {"Chrome", "--restore-last-session"});
    mac.fakeProcesses().areas[11] = usual({"Chrome", ""});
    auto& context = mac.context();
    EXPECT_EQ(processArguments(context, 10), (Arguments{"Chrome", "--restore-last-session"}));
    EXPECT_EQ(processArguments(context, 11), std::nullopt);
    EXPECT_EQ(processArguments(context, 12), std::nullopt);
}

TEST(DataDirectoryTest, NamesTheSwitchValueNormalisedOrTheDefault) {
    testing::TestMac mac;
    auto& context = mac.context();
    const std::string chromeRoot = context.chromeRoot.string();
    const std::string current = std::filesystem::current_path().string();
    struct Case {
        Arguments arguments;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {{"Chrome", "--user-data-dir=/tmp/profile one"}, "/tmp/profile one"},
        {{"Chrome", "--user-data-dir", "/tmp/profile two"}, "/tmp/profile two"},
        {{}, std::nullopt},
        {{"Chrome"}, chromeRoot},
        {{"Chrome", "--restore-last-session"}, chromeRoot},
        {{"Chrome", "--user-data-dir"}, chromeRoot},
        {{"Chrome", "--user-data-dirs=/x", "--user-data-di=/y"}, chromeRoot},
        {{"Chrome", "--user-data-dir=/a/./b/../c"}, "/a/c"},
        {{"Chrome", "--user-data-dir=/tmp/profile/"}, "/tmp/profile"},
        {{"Chrome", "--user-data-dir=//a//b//"}, "/a/b"},
        {{"Chrome", "--user-data-dir=/a/../../b"}, "/b"},
        {{"Chrome", "--user-data-dir=/"}, "/"},
        {{"Chrome", "--user-data-dir=relative/dir"}, current + "/relative/dir"},
        {{"Chrome", "--user-data-dir=./x/.."}, current},
        {{"--user-data-dir=/first/element"}, "/first/element"},
        {{"Chrome", "--user-data-dir=/one", "--user-data-dir", "/two"}, "/one"},
        {{"Chrome", "--user-data-dir", "/one", "--user-data-dir=/two"}, "/one"},
        {{"Chrome", "--profile-directory=Default", "--user-data-dir", "/x/y"}, "/x/y"},
        // Symbolic links and letter case stay as given: paths compare as strings.
        {{"Chrome", "--user-data-dir=/tmp/Profile"}, "/tmp/Profile"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(dataDirectory(context, c.arguments), c.expected) << ::testing::PrintToString(c.arguments);
}

class ChromeInstancesTest : public ::testing::Test {
protected:
    testing::TestMac mac;
    core::Context& context = mac.context();
    const std::string separated = (context.isolatedRoot / "0B4E2F40-2A51-4C7B-9F4B-7A0D2C1E9A11").string();
    const std::string lowerCase = (context.isolatedRoot / "0b4e2f40-2a51-4c7b-9f4b-7a0d2c1e9a11").string();

    void chrome(std::int32_t pid, const Arguments& arguments) {
        mac.fakeApplications().running.push_back({pid, "com.google.Chrome"});
        mac.fakeProcesses().setArguments(pid, arguments);
    }
    std::vector<std::int32_t> applications() {
        std::vector<std::int32_t> pids;
        for (const auto& application : chromeApplications(context)) pids.push_back(application.pid);
        return pids;
    }
};

TEST_F(ChromeInstancesTest, WithoutAnOperationRootEveryInstanceCounts) {
    EXPECT_FALSE(chromeIsRunning(context));
    EXPECT_TRUE(applications().empty());
    mac.fakeApplications().running.push_back({7, "com.example.other"});
    EXPECT_FALSE(chromeIsRunning(context));

    chrome(3, {"Chrome", "--user-data-dir=" + separated});
    mac.fakeApplications().running.push_back({4, "com.google.Chrome"});  // arguments unreadable
    chrome(5, {"Chrome"});
    EXPECT_TRUE(chromeIsRunning(context));
    EXPECT_TRUE(chromeRunning(context));
    EXPECT_EQ(applications(), (std::vector<std::int32_t>{3, 4, 5}));
}

TEST_F(ChromeInstancesTest, WithAnOperationRootOnlyItsInstancesAndUnplacedOnesCount) {
    core::OperationScope scope(context);
    scope.set(std::nullopt, separated);
    struct Case {
        const char* name;
        std::vector<std::pair<std::int32_t, std::optional<Arguments>>> instances;  // none: unreadable
        bool running;
        std::vector<std::int32_t> applications;
    };
    const std::vector<Case> cases = {
        {"none", {}, false, {}},
        {"default data directory", {{1, Arguments{"Chrome"}}}, false, {}},
        {"another separated profile", {{1, Arguments{"Chrome", "--user-data-dir=" + separated + "x"}}}, false, {}},
        {"letter case differs", {{1, Arguments{"Chrome", "--user-data-dir=" + lowerCase}}}, false, {}},
        {"its own", {{1, Arguments{"Chrome"}}, {2, Arguments{"Chrome", "--user-data-dir=" + separated + "/"}}}, true, {2}},
        {"its own in the two-element form", {{2, Arguments{"Chrome", "--user-data-dir", separated}}}, true, {2}},
        {"arguments unreadable", {{1, Arguments{"Chrome"}}, {2, std::nullopt}}, true, {}},
        {"empty argument list", {{2, Arguments{}}}, true, {}},
        {"unreadable and its own, in list order", {{4, std::nullopt}, {3, Arguments{"C", "--user-data-dir=" + separated}}}, true, {3}},
    };
    for (const auto& c : cases) {
        mac.fakeApplications().running.clear();
        mac.fakeProcesses().areas.clear();
        for (const auto& [pid, arguments] : c.instances) {
            mac.fakeApplications().running.push_back({pid, "com.google.Chrome"});
            if (arguments) mac.fakeProcesses().setArguments(pid, *arguments);
        }
        EXPECT_EQ(chromeIsRunning(context), c.running) << c.name;
        EXPECT_EQ(chromeRunning(context), c.running) << c.name;
        EXPECT_EQ(applications(), c.applications) << c.name;
    }
}

}  // namespace
}  // namespace vorrel::chrome
