// Rewriting a large Chrome "Preferences" file the way an installation writes its rules: read,
// parse, add the auto-selection rules, serialise compact with sorted keys, read the file again
// and compare it with the bytes first read, write the new bytes atomically (fsync'd). The same
// calls as the agent's installation, on the real file system.
//
//   vorrel-preferences-bench --preferences_dir=DIR [Google Benchmark flags]
//
// DIR holds preferences-<N>mb/Default/Preferences (bench/make_preferences.py makes them); one
// benchmark per file, "PreferencesRewrite/<N>mb", in wall time per rewrite (the fsyncs are part
// of it), with the median rewrite as the counter "median_ms".

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "chrome/auto_select_rules.hpp"
#include "chrome/chrome_component.hpp"
#include "chrome/preferences.hpp"
#include "core/json.hpp"
#include "platform/posix/posix_files.hpp"
#include "testing/test_context.hpp"

namespace {

using vorrel::core::Json;
using vorrel::platform::Path;

constexpr const char* kSubject = "Titular de prueba 1";
constexpr const char* kIssuer = "Vorrel Test Issuer";

// As the installation does it: read (up to the agent's limit for a Preferences file), parse, set
// the rules, serialise, and rewrite only over the bytes read while Chrome is closed.
void rewrite(vorrel::core::Context& context, vorrel::platform::Files& files, const Path& file) {
    const std::string oldBytes = files.read(file, vorrel::chrome::kMaxPreferencesBytes);
    const Json updated = vorrel::chrome::preferences(context, vorrel::core::parseJson(oldBytes), kSubject, kIssuer);
    if (vorrel::chrome::rewriteIfUnchanged(context, file, oldBytes, vorrel::core::serialize(updated)) !=
        vorrel::chrome::Rewrite::written)
        throw std::runtime_error("the file changed under the rewrite");
}

void rewriteBenchmark(benchmark::State& state, Path file) {
    vorrel::testing::TestMac mac;
    vorrel::core::Context& context = mac.context();
    vorrel::platform::posix::PosixFiles files;
    rewrite(context, files, file);  // the file now holds the rules, as after the first installation
    // Each rewrite is timed on its own: the fsyncs make some of them much slower than the rest,
    // and the median ("median_ms") is what compares with the Python baseline.
    std::vector<double> times;
    for (auto _ : state) {
        const auto started = std::chrono::steady_clock::now();
        rewrite(context, files, file);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
        state.SetIterationTime(took.count());
        times.push_back(took.count());
    }
    std::sort(times.begin(), times.end());
    const std::size_t middle = times.size() / 2;
    const double median = times.size() % 2 ? times[middle] : (times[middle - 1] + times[middle]) / 2;
    const auto bytes = static_cast<std::int64_t>(std::filesystem::file_size(file));
    state.SetBytesProcessed(state.iterations() * bytes);
    state.counters["file_bytes"] = static_cast<double>(bytes);
    state.counters["median_ms"] = median * 1e3;
}

// Sizes in ascending order: "preferences-1mb" before "preferences-20mb".
std::vector<std::pair<int, Path>> preferenceFiles(const Path& directory) {
    std::vector<std::pair<int, Path>> found;
    const std::string prefix = "preferences-", suffix = "mb";
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(prefix, 0) != 0 || !name.ends_with(suffix)) continue;
        const Path file = entry.path() / "Default" / "Preferences";
        if (std::filesystem::is_regular_file(file))
            found.emplace_back(std::stoi(name.substr(prefix.size(), name.size() - prefix.size() - suffix.size())), file);
    }
    std::sort(found.begin(), found.end());
    return found;
}

}  // namespace

int main(int argc, char** argv) {
    std::string directory;
    std::vector<char*> rest;
    const std::string flag = "--preferences_dir=";
    for (int i = 0; i < argc; ++i) {
        if (i > 0 && std::strncmp(argv[i], flag.c_str(), flag.size()) == 0) directory = argv[i] + flag.size();
        else rest.push_back(argv[i]);
    }
    if (directory.empty() || !std::filesystem::is_directory(directory)) {
        std::cerr << "usage: vorrel-preferences-bench --preferences_dir=DIR [benchmark flags]\n"
                     "DIR: made by bench/make_preferences.py FIXTURE DIR\n";
        return 2;
    }
    for (const auto& [megabytes, file] : preferenceFiles(directory))
        benchmark::RegisterBenchmark(("PreferencesRewrite/" + std::to_string(megabytes) + "mb").c_str(), rewriteBenchmark,
                                     file)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    int count = static_cast<int>(rest.size());
    benchmark::Initialize(&count, rest.data());
    if (benchmark::ReportUnrecognizedArguments(count, rest.data())) return 2;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
