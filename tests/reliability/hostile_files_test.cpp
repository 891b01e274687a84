// Hostile files on the Mac, case by case: files within their byte caps that parse into huge
// trees, files the agent copies from or writes back near their caps, and folders swapped for
// links while the agent works. Each case runs whole "check" passes in a child process, so that
// the child's peak memory (its ru_maxrss) is the case's alone; every case must end with the code
// it names, in bounded memory and time, and leave the agent able to run again.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <iostream>

#include "core/errors.hpp"
#include "core/messages.hpp"
#include "fault_world.hpp"
#include "sync/driver.hpp"
#include "sync/pass_fixture.hpp"
#include "testing/temp_dir.hpp"

namespace vorrel::reliability {
namespace {

namespace fs = std::filesystem;
using core::Json;
using sync::fixture::PassFixture;
using namespace std::chrono_literals;

const std::string kP1 = "5e1f0000-0000-4000-8000-00000000aaaa";
const std::string kP2 = "5e1f0000-0000-4000-8000-00000000bbbb";
constexpr long kMemoryBound = 512L * 1024L;  // KiB

// A JSON text of about `bytes` bytes: an object whose member "p" lists empty objects, the most
// values per byte an object can hold.
std::string emptyObjects(std::size_t bytes, std::string prefix = "") {
    std::string text = "{" + prefix + "\"p\":[{}";
    text.reserve(bytes + 8);
    while (text.size() + 5 < bytes) text += ",{}";
    return text + "]}";
}

// A Preferences document whose member "bulk" holds `members` empty objects under distinct keys
// of `keyBytes` bytes each.
std::string manyMembers(std::size_t members, std::size_t keyBytes = 7) {
    std::string text = "{\"profile\":{\"name\":\"1\"},\"bulk\":{";
    text.reserve(members * (keyBytes + 6) + 64);
    for (std::size_t i = 0; i < members; ++i) {
        const std::string number = std::to_string(i);
        text += (i == 0 ? "\"" : ",\"") + std::string(keyBytes - std::min(keyBytes, number.size()), 'k') + number + "\":{}";
    }
    return text + "}}";
}

// What the child process saw: the code of each pass, the lines shown and the reports sent.
struct Seen {
    std::vector<std::string> codes;
    std::vector<std::string> output;
    std::vector<std::vector<Json>> reports;
    long peakKilobytes = 0;
    std::chrono::milliseconds elapsed{0};
};

std::string checkPass(PassFixture& bench) {
    try {
        sync::sync(bench.context, true);
        return "success";
    } catch (const std::exception&) {
        return core::wireText(core::codeOf(std::current_exception()));
    }
}

// Runs `passes` check passes in a child process and brings back what it saw. The child ends
// with _exit, leaving the parent's folders to the parent.
Seen inChild(PassFixture& bench, int passes) {
    int channel[2];
    if (::pipe(channel) != 0) throw std::runtime_error("pipe");
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(channel[0]);
        Json seen = {{"codes", Json::array()}};
        for (int i = 0; i < passes; ++i) seen["codes"].push_back(checkPass(bench));
        seen["output"] = bench.mac.terminal.output;
        seen["reports"] = bench.reports();
        const std::string text = seen.dump();
        std::size_t written = 0;
        while (written < text.size()) {
            const ssize_t n = ::write(channel[1], text.data() + written, text.size() - written);
            if (n <= 0) break;
            written += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(channel[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(channel[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    ::close(channel[0]);
    int status = 0;
    rusage usage{};
    ::wait4(child, &status, 0, &usage);
    Seen seen;
    seen.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    seen.peakKilobytes = usage.ru_maxrss;
    if (!WIFEXITED(status) || text.empty()) {
        ADD_FAILURE() << "the child process died (status " << status << ")";
        return seen;
    }
    const Json parsed = Json::parse(text);
    seen.codes = parsed["codes"].get<std::vector<std::string>>();
    seen.output = parsed["output"].get<std::vector<std::string>>();
    seen.reports = parsed["reports"].get<std::vector<std::vector<Json>>>();
    return seen;
}

struct HostileFile {
    std::string name;
    std::function<void(PassFixture&)> arrange;
    std::vector<std::string> codes;  // of each pass, in order
    std::function<void(PassFixture&, const Seen&)> verify = [](PassFixture&, const Seen&) {};
};

void PrintTo(const HostileFile& row, std::ostream* out) { *out << row.name; }

Json pairedRecord(const Json& extra = Json::object()) {
    Json record = {{"token", PassFixture::kToken}, {"mapping", {{kP1, "Profile 1"}}}};
    for (const auto& [key, value] : extra.items()) record[key] = value;
    return record;
}

fs::path preferencesOf(PassFixture& bench, const std::string& folder = "Profile 1") {
    return bench.context.chromeRoot / folder / "Preferences";
}

// P1 is assigned certificate c-1, not yet installed, with Chrome closed.
void assignP1(PassFixture& bench) {
    bench.writeRecord(pairedRecord());
    bench.plan["assignments"] = Json::array({bench.assignment(kP1, "c-1")});
}

void writeLocalState(PassFixture& bench, const std::string& text) {
    testing::writeFile(bench.context.chromeRoot / "Local State", text);
}

// Two mapped profiles whose separation is wanted.
void separationWanted(PassFixture& bench) {
    Json record = pairedRecord({{"isolationRequested", true}});
    record["mapping"][kP2] = "Profile 2";
    bench.writeRecord(record);
    bench.writePreferences("Profile 1", {{"profile", {{"name", "1"}}}});
    bench.writePreferences("Profile 2", {{"profile", {{"name", "2"}}}});
}

std::vector<HostileFile> hostileFiles() {
    std::vector<HostileFile> rows;

    // --- Within their byte caps, huge as trees: refused by their value count ---------------
    rows.push_back({"Preferences of 64 MiB of {}",
                    [](PassFixture& b) {
                        assignP1(b);
                        b.writePreferences("Profile 1");
                        testing::writeFile(preferencesOf(b), emptyObjects(chrome::kMaxPreferencesBytes));
                    },
                    {"profile_error"},
                    [](PassFixture& b, const Seen& seen) {
                        EXPECT_EQ(testing::readFile(preferencesOf(b)), emptyObjects(chrome::kMaxPreferencesBytes));
                        EXPECT_EQ(seen.reports, (std::vector<std::vector<Json>>{{kP1, "error", "profile_error"}}));
                    }});
    rows.push_back({"Local State of 8 MiB of {}",
                    [](PassFixture& b) {
                        separationWanted(b);
                        writeLocalState(b, emptyObjects(platform::kMaxFileBytes));
                    },
                    {"profile_error", "profile_error"},
                    [](PassFixture& b, const Seen&) {
                        EXPECT_TRUE(fs::exists(preferencesOf(b)));
                        EXPECT_FALSE(fs::exists(b.context.isolatedRoot / kP1));
                    }});
    rows.push_back({"record of 8 MiB of {}",
                    [](PassFixture& b) {
                        b.writePreferences("Profile 1");
                        testing::writeFile(b.context.configURL,
                                           emptyObjects(platform::kMaxFileBytes, "\"token\":\"token-1\","));
                    },
                    {"profile_error"},
                    [](PassFixture& b, const Seen&) {
                        EXPECT_EQ(testing::readFile(b.context.configURL),
                                  emptyObjects(platform::kMaxFileBytes, "\"token\":\"token-1\","));
                        EXPECT_TRUE(b.paths().empty());
                    }});
    rows.push_back({"journal of 18 MiB of {} while moving",
                    [](PassFixture& b) {
                        separationWanted(b);
                        Json record = b.record();
                        record["isolationMoving"] = true;
                        b.writeRecord(record);
                        writeLocalState(b, R"({"profile":{"info_cache":{"Profile 1":{"name":"1"},"Profile 2":{"name":"2"}}}})");
                        testing::writeFile(b.context.support / "profile-migration-backup.json",
                                           emptyObjects(18u * 1024u * 1024u));
                    },
                    {"profile_error"},
                    [](PassFixture& b, const Seen&) {
                        EXPECT_TRUE(fs::exists(preferencesOf(b)));
                        EXPECT_FALSE(fs::exists(b.context.isolatedRoot / kP1 / "Profile 1"));
                    }});
    // Short of the value limit, a file is read, changed and written, in bounded memory.
    rows.push_back({"Preferences of 990 000 values",
                    [](PassFixture& b) {
                        assignP1(b);
                        b.writePreferences("Profile 1");
                        testing::writeFile(preferencesOf(b), manyMembers(990'000));
                    },
                    {"success"},
                    [](PassFixture& b, const Seen&) {
                        const Json written = core::parseJson(testing::readFile(preferencesOf(b)));
                        EXPECT_EQ(written["bulk"].size(), 990'000u);
                        EXPECT_TRUE(written["profile"]["content_settings"]["exceptions"]["auto_select_certificate"].contains(
                            b.context.originRule));
                    }});

    // The costliest file within both limits: as many members as the count allows, with keys
    // long enough to fill the byte cap.
    rows.push_back({"Preferences of 64 MiB in 999 900 members",
                    [](PassFixture& b) {
                        assignP1(b);
                        b.writePreferences("Profile 1");
                        testing::writeFile(preferencesOf(b), manyMembers(999'900, 60));
                    },
                    {"success"}});

    // --- What the agent copies or writes stays within what it reads back -----------------------
    // A planted rule of 4.5 MB is not copied into the record (twice, once per pattern, it would
    // take the record past its cap and wedge every later pass); the installation says so.
    rows.push_back({"a rule of 4.5 MB standing before the agent's",
                    [](PassFixture& b) {
                        assignP1(b);
                        const Json huge = {{"setting", {{"filters", Json::array({{{"SUBJECT", {{"CN", std::string(4'500'000, 'x')}}}}})}}}};
                        Json rules = Json::object();
                        for (const std::string& pattern : b.context.originRules) rules[pattern] = huge;
                        b.writePreferences("Profile 1",
                                           {{"profile", {{"content_settings", {{"exceptions", {{"auto_select_certificate", rules}}}}}}}});
                    },
                    {"success", "success"},
                    [](PassFixture& b, const Seen& seen) {
                        EXPECT_LT(fs::file_size(b.context.configURL), 64u * 1024u);
                        const Json record = b.record();
                        EXPECT_TRUE(record["previousRules"]["Profile 1"].is_null());
                        for (const std::string& pattern : b.context.originRules)
                            EXPECT_TRUE(record["previousOriginRules"]["Profile 1"][pattern].is_null()) << pattern;
                        EXPECT_EQ(std::count(seen.output.begin(), seen.output.end(),
                                             core::messages::previousRuleNotKeptLine("Profile 1")),
                                  1);
                        EXPECT_EQ(record["installed"][kP1], "c-1");
                    }});
    // Preferences 100 bytes short of their cap: with the agent's rules they would pass it. The
    // write is refused before it happens; the file stays as the person left it.
    rows.push_back({"Preferences 100 bytes under their cap",
                    [](PassFixture& b) {
                        assignP1(b);
                        b.writePreferences("Profile 1");
                        const std::string start = R"({"profile":{"name":"1"},"pad":")";
                        testing::writeFile(preferencesOf(b),
                                           start + std::string(chrome::kMaxPreferencesBytes - 100 - start.size() - 2, 'p') + "\"}");
                    },
                    {"profile_error", "profile_error"},
                    [](PassFixture& b, const Seen& seen) {
                        EXPECT_EQ(fs::file_size(preferencesOf(b)), chrome::kMaxPreferencesBytes - 100);
                        EXPECT_EQ(seen.reports.size(), 2u);
                        for (const auto& report : seen.reports) EXPECT_EQ(report, (std::vector<Json>{kP1, "error", "profile_error"}));
                        EXPECT_FALSE(b.record().contains("installed") && b.record()["installed"].contains(kP1));
                    }});
    // A "Local State" of 6.5 MB goes into the journal in Base64 (8.7 MB); a move interrupted by
    // Chrome starting resumes from it on the next pass.
    rows.push_back({"Local State of 6.5 MB and a move interrupted",
                    [](PassFixture& b) {
                        separationWanted(b);
                        writeLocalState(b, core::serialize(Json{{"profile", {{"info_cache", {{"Profile 1", {{"name", "1"}}},
                                                                                            {"Profile 2", {{"name", "2"}}}}}}},
                                                               {"padding", std::string(6'500'000, 'l')}}));
                        b.mac.files.onMutation = [&b](const std::string& what) {
                            if (what == "move " + (b.context.chromeRoot / "Profile 1").string()) b.startChrome();
                        };
                    },
                    {"migration_error", "success"},
                    [](PassFixture& b, const Seen&) {
                        EXPECT_TRUE(core::isInteger(b.record(), "isolationVersion", 1));
                        EXPECT_FALSE(b.record().contains("isolationMoving"));
                        EXPECT_TRUE(fs::exists(b.context.isolatedRoot / kP2 / "Profile 2" / "Preferences"));
                    }});

    // --- Links ------------------------------------------------------------------------------
    // The profile folder is swapped for a link to a folder holding the same bytes right before
    // the write: the write is refused and nothing reaches the link's target.
    rows.push_back({"profile folder swapped for a link before the write",
                    [](PassFixture& b) {
                        assignP1(b);
                        b.writePreferences("Profile 1", {{"profile", {{"name", "1"}}}});
                        const fs::path elsewhere = b.mac.root.path() / "elsewhere";
                        b.mac.files.onMutation = [&b, elsewhere](const std::string& what) {
                            if (what != "write " + preferencesOf(b).string()) return;
                            fs::create_directories(elsewhere);
                            fs::copy_file(preferencesOf(b), elsewhere / "Preferences");
                            fs::rename(preferencesOf(b).parent_path(), b.context.chromeRoot / "Profile 1 moved");
                            fs::create_directory_symlink(elsewhere, preferencesOf(b).parent_path());
                            b.mac.files.onMutation = nullptr;
                        };
                    },
                    {"profile_error"},
                    [](PassFixture& b, const Seen& seen) {
                        EXPECT_EQ(core::parseJson(testing::readFile(b.mac.root.path() / "elsewhere" / "Preferences")),
                                  (Json{{"profile", {{"name", "1"}}}}));
                        EXPECT_EQ(seen.reports, (std::vector<std::vector<Json>>{{kP1, "error", "profile_error"}}));
                    }});
    return rows;
}

class HostileFiles : public ::testing::TestWithParam<HostileFile> {};

TEST_P(HostileFiles, EndInBoundedMemoryWithTheirCodeAndLeaveTheAgentAbleToRun) {
    const HostileFile& row = GetParam();
    PassFixture bench;
    row.arrange(bench);
    const Seen seen = inChild(bench, static_cast<int>(row.codes.size()));
    EXPECT_EQ(seen.codes, row.codes);
    if (!kAddressSanitizer) {
        EXPECT_LT(seen.peakKilobytes, kMemoryBound) << "peak memory " << seen.peakKilobytes / 1024 << " MiB";
        EXPECT_LT(seen.elapsed, 30s);
    }
    row.verify(bench, seen);
    std::cout << "[hostile file] " << row.name << " -> " << ::testing::PrintToString(seen.codes) << " in "
              << seen.elapsed.count() << " ms, peak memory " << seen.peakKilobytes / 1024 << " MiB" << std::endl;
}

std::string rowName(const ::testing::TestParamInfo<HostileFile>& info) { return testName(info.index, info.param.name); }

INSTANTIATE_TEST_SUITE_P(Files, HostileFiles, ::testing::ValuesIn(hostileFiles()), rowName);

}  // namespace
}  // namespace vorrel::reliability
