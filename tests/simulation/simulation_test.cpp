// Simulated lives of the agent under fixed seeds, and the lives that once failed, replayed.

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "simulation.hpp"

namespace vorrel::simulation {
namespace {

// Lives of this many steps; the fixed seeds take some 40 s of one core in all (a few seconds
// each), bounded by their steps whatever the machine.
constexpr int kSteps = 40;
constexpr std::uint64_t kSeeds = 24;

// A life that failed once, as scripts/simulate printed it shrunk.
struct Regression {
    const char* name;
    const char* life;
};

// Faults the simulation found and that are mended here: each life fails without its mend.
const Regression kMended[] = {
    // The panel moved a certificate to another profile: releasing it from the first deleted it
    // from the keychain while the second had it installed and reported.
    {"a_reassigned_certificate_stays_for_its_new_profile", "separated: assign 2 0, reassign 2 0"},
    // A renewal released before any pass installed it left the certificate it renewed in the
    // keychain and recorded installed for good.
    {"a_released_renewal_takes_the_certificate_it_renewed", "shared: assign 1 0, pass 0 0, replace 1 0, release 1 0"},
    // An import left behind (rolled back after the plan changed or the bundle named another
    // certificate, the agent dead right after it, a released certificate kept for a profile
    // whose installation then failed) held its holder's name: every later renewal of that
    // holder failed with certificate_error for good.
    {"an_import_rolled_back_after_the_plan_changed", "shared: assign 1 0, plan-changes-mid-pass 1 0, pass 0 0"},
    {"an_import_rolled_back_after_a_foreign_bundle",
     "shared: assign 2 0, pass 0 0, reassign 2 1, foreign-bundle 1 0, pass 0 0, replace 1 0"},
    {"an_import_the_agent_died_after", "shared: assign 1 0, crash-at 5 0, pass 0 0, replace 1 0"},
    {"a_kept_certificate_whose_new_profile_failed",
     "shared: assign 1 0, assign 0 0, pass 0 0, fail-at 5 0, reassign 1 0, pass 0 0, replace 0 0"},
    // A certificate recorded installed in two profiles (moved while the first profile's Chrome
    // could not be restarted), then released in both: each release kept it for the other's
    // record, and it stayed in the keychain and recorded for good.
    {"two_releases_of_one_certificate_do_not_keep_it_for_each_other",
     "separated: assign 0 0, pass 0 0, restart-wait 0 0, reassign 0 1, chrome-quit 0 0, pass 0 0, replace 1 0, release 1 0, "
     "pass 0 0"},
    // The separation: the agent died during the move, then the shared "Local State" changed
    // (a profile added, as Chrome itself does when it runs): the resumed move refused for good,
    // and from then on no pass installed or reported anything.
    {"a_separation_cut_short_then_local_state_changed", "separated: assign 1 0, crash-at 6 0, pass 0 0, profile-added 0 0"},
    {"a_separation_failed_on_a_full_disk_then_a_profile_renamed",
     "separated: disk-full 12 0, assign 0 0, pass 0 0, profile-renamed 3 0"},
    // Several releases for one profile in one plan: an earlier entry took out the certificate
    // installed there (a renewal's holder leaving with it), and the later entry that named it
    // no longer took it for the agent's, leaving the agent's rules for a certificate gone
    // (seed 501595).
    {"a_release_after_an_earlier_one_took_the_certificate_out",
     "separated: assign 2 0, answer-500 2 0, release 2 0, plan-changes-mid-pass 0 0, answer-401 2 0, pass 0 0, assign 2 0, "
     "pass 0 0, reassign 0 2, reassign 2 0"},
    // A certificate moved to another profile, then renewed there and the renewal released: the
    // first profile's release had taken the certificate out, and the second profile's record
    // kept it installed for good (seed 500437).
    {"a_renewal_released_after_its_holder_left_with_another_profiles_release",
     "separated: plan-changes-mid-pass 0 0, reassign 0 2, pass 0 0, replace 2 0, release 2 0"},
};

// Found and not mended yet, replayed by a disabled test (run it with
// --gtest_also_run_disabled_tests): each life still fails.
const std::vector<Regression> kOpen = {
    // A separation a new pairing asked for, cut short by the agent's death, then Chrome opened
    // by the person: the assignment is never reported installed.
    {"a_separation_cut_short_then_chrome_opened",
     "shared: chrome-start 0 0, restart-refuse 0 0, setup-again 1 0, crash-at 11 0, chrome-quit 3 0, pass 0 0, assign 1 0, "
     "chrome-start 0 0"},
    // An import rolled back after the plan changed stays in the keychain, owned; when the plan
    // then installs nothing more, no transaction runs to retire it (the next one does).
    {"an_import_rolled_back_and_nothing_installed_after", "shared: assign 0 0, plan-changes-mid-pass 0 0, release 0 0, pass 0 0"},
    // After a new pairing separated the Mac, a renewal of a certificate that had moved to its
    // profile fails with certificate_error on every pass: the certificate it renews stays.
    {"a_renewal_after_a_move_and_a_new_pairing",
     "shared: plan-changes-mid-pass 0 0, chrome-start 0 0, pass 0 0, pass 0 0, reassign 0 2, setup-again 1 0, "
     "plan-changes-mid-pass 2 0"},
};

void replay(const Regression& regression) {
    SCOPED_TRACE(regression.name);
    const auto life = lifeFromText(regression.life);
    ASSERT_TRUE(life) << regression.life;
    const auto failure = live(*life);
    EXPECT_FALSE(failure) << failure->describe(*life);
}

class FixedSeeds : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(FixedSeeds, EveryInvariantHoldsThroughoutTheLife) {
    const Life life = lifeOfSeed(GetParam(), kSteps);
    const auto failure = live(life);
    if (!failure) return;
    const Life shortest = shrink(life, *failure, 60);
    FAIL() << failure->describe(life) << "\nshrunk: scripts/simulate --replay '" << toText(shortest) << "'";
}

INSTANTIATE_TEST_SUITE_P(Seeds, FixedSeeds, ::testing::Range<std::uint64_t>(1, kSeeds + 1));

TEST(SimulationRegressions, MendedFaultsStayMended) {
    for (const Regression& regression : kMended) replay(regression);
}

TEST(SimulationRegressions, DISABLED_OpenFaults) {
    for (const Regression& regression : kOpen) replay(regression);
}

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
