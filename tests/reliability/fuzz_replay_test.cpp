// Every committed fuzzing input (seed corpora and regressions) through the same entry functions
// the fuzzers run: a crasher that was fixed stays fixed, in the ordinary build.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "entries.hpp"

namespace vorrel::fuzzing {

void PrintTo(const Target& target, std::ostream* out) { *out << target.name; }

namespace {

namespace fs = std::filesystem;

std::vector<fs::path> inputs(const std::string& folder, const std::string& target) {
    std::vector<fs::path> files;
    const fs::path directory = fs::path(VORREL_FUZZ_DIR) / folder / target;
    if (fs::is_directory(directory))
        for (const auto& entry : fs::directory_iterator(directory))
            if (entry.is_regular_file()) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

// What a real Chromium wrote seeds the readers of its files too; the project keeps one copy of it.
std::vector<fs::path> fixtureSeeds(const std::string& target) {
    const fs::path chromium = fs::path(VORREL_FIXTURES_DIR) / "chromium-156";
    if (target == "local_state") return {chromium / "Local State"};
    if (target == "preferences") return {chromium / "Default" / "Preferences"};
    return {};
}

std::string bytesOf(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

class FuzzReplay : public ::testing::TestWithParam<Target> {};

TEST_P(FuzzReplay, EveryCommittedInputHoldsItsProperties) {
    const Target& target = GetParam();
    const auto corpus = inputs("corpus", target.name);
    EXPECT_FALSE(corpus.empty()) << "no seed corpus for " << target.name;
    auto all = corpus;
    for (const auto& file : fixtureSeeds(target.name)) {
        EXPECT_TRUE(fs::is_regular_file(file)) << file;
        all.push_back(file);
    }
    for (const auto& file : inputs("regressions", target.name)) all.push_back(file);
    for (const fs::path& file : all) {
        SCOPED_TRACE(file.string());
        const std::string bytes = bytesOf(file);
        // A broken property aborts the process: the test fails with the input's name above.
        std::cerr << "replaying " << file.string() << "\n";
        target.entry(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    }
}

std::string targetName(const ::testing::TestParamInfo<Target>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Targets, FuzzReplay, ::testing::ValuesIn(targets()), targetName);

}  // namespace
}  // namespace vorrel::fuzzing
