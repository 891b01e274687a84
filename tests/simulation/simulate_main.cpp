// vorrel-simulate: long simulated lives of the agent, or the replay of one.
//   vorrel-simulate --seeds N --steps M [--first S] [--no-shrink] [--without KIND,KIND…]
//   vorrel-simulate --replay 'LAYOUT: STEP, STEP, …'
// Each failing seed prints its failure, the shortest step list that still fails and the
// replay line (--without drops steps of those kinds from every life, to look past a fault
// already known); the exit status is 1 when any life failed, 2 on bad usage.

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <set>
#include <sstream>
#include <string>

#include "simulation.hpp"

namespace {

int usage() {
    std::cerr << "usage: vorrel-simulate --seeds N --steps M [--first S] [--no-shrink] [--without KIND,...]\n"
                 "       vorrel-simulate --replay 'LAYOUT: STEP, STEP, ...'\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace vorrel::simulation;
    std::uint64_t seeds = 0;
    std::uint64_t firstSeed = 1;
    int steps = 60;
    bool shrinking = true;
    std::optional<std::string> replay;
    std::set<Kind> without;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        const bool hasValue = i + 1 < argc;
        if (option == "--seeds" && hasValue) seeds = std::strtoull(argv[++i], nullptr, 10);
        else if (option == "--first" && hasValue) firstSeed = std::strtoull(argv[++i], nullptr, 10);
        else if (option == "--steps" && hasValue) steps = std::atoi(argv[++i]);
        else if (option == "--replay" && hasValue) replay = argv[++i];
        else if (option == "--no-shrink") shrinking = false;
        else if (option == "--without" && hasValue) {
            std::stringstream names(argv[++i]);
            std::string name;
            while (std::getline(names, name, ',')) {
                const auto kind = kindNamed(name);
                if (!kind) return usage();
                without.insert(*kind);
            }
        }
        else return usage();
    }
    if (replay) {
        const auto life = lifeFromText(*replay);
        if (!life) return usage();
        const auto failure = live(*life);
        std::cout << (failure ? "FAILED " + failure->describe(*life) : std::string("ok")) << std::endl;
        return failure ? 1 : 0;
    }
    if (seeds == 0 || steps <= 0) return usage();
    int failed = 0;
    for (std::uint64_t seed = firstSeed; seed < firstSeed + seeds; ++seed) {
        const auto started = std::chrono::steady_clock::now();
        Life life = lifeOfSeed(seed, steps);
        std::erase_if(life.steps, [&](const Step& step) { return without.count(step.kind) > 0; });
        const auto failure = live(life);
        const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        if (!failure) {
            std::cout << "seed " << seed << ": ok (" << steps << " steps, " << seconds << " s)" << std::endl;
            continue;
        }
        ++failed;
        std::cout << "seed " << seed << ": FAILED " << failure->describe(life) << std::endl;
        if (!shrinking) continue;
        const Life shortest = shrink(life, *failure);
        const auto again = live(shortest);
        std::cout << "seed " << seed << ": shrunk to " << shortest.steps.size() << " steps: "
                  << (again ? again->describe(shortest) : std::string("(no longer fails)")) << "\n"
                  << "seed " << seed << ": replay: " << toText(shortest) << std::endl;
    }
    std::cout << (seeds - static_cast<std::uint64_t>(failed)) << " passed, " << failed << " failed" << std::endl;
    return failed == 0 ? 0 : 1;
}
