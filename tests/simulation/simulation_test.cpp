// Simulated lives of the agent under fixed seeds, and the lives that once failed, replayed.

#include <gtest/gtest.h>

#include "simulation.hpp"

namespace vorrel::simulation {
namespace {

// Lives of this many steps; the fixed seeds stay within about two minutes on a few cores.
constexpr int kSteps = 40;

class FixedSeeds : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(FixedSeeds, EveryInvariantHoldsThroughoutTheLife) {
    const Life life = lifeOfSeed(GetParam(), kSteps);
    const auto failure = live(life);
    if (!failure) return;
    const Life shortest = shrink(life, *failure, 60);
    FAIL() << failure->describe(life) << "\nreplay: scripts/simulate --replay '" << toText(shortest) << "'";
}

INSTANTIATE_TEST_SUITE_P(Seeds, FixedSeeds, ::testing::Range<std::uint64_t>(1, 9));

TEST(SimulationSteps, ALifeReadsBackFromItsText) {
    for (std::uint64_t seed : {1u, 2u, 77u}) {
        const Life life = lifeOfSeed(seed, 50);
        const auto back = lifeFromText(toText(life));
        ASSERT_TRUE(back) << toText(life);
        EXPECT_EQ(back->steps, life.steps);
        EXPECT_EQ(back->layout, life.layout);
    }
    EXPECT_EQ(lifeOfSeed(5, 30).steps, lifeOfSeed(5, 30).steps) << "a seed is one life";
    for (const char* bad : {"shared: pass", "moved: pass 0 0", "shared: fly 0 0", "shared: assign 9 0", "pass 0 0"})
        EXPECT_FALSE(lifeFromText(bad)) << bad;
}

}  // namespace
}  // namespace vorrel::simulation
