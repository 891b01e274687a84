#pragma once
// One simulated life of the agent and its shrinking.
//
// A life runs on a FlowMac (flows/flow_fixture.hpp): the agent's commands in-process on a
// simulated Mac whose Chrome, open and launchctl are real processes, against the HTTPS test
// panel, every wait of the agent on the FakeClock. Faults come from the crash sweep's fault
// points: every file mutation through the Mac's FaultyFiles and every keychain mutation through
// a CountingKeychain can be made to fail or to kill the agent (SimulatedCrash; the process is
// abandoned and the next pass is a new one).
//
// After the steps the panel settles, faults stop and passes run until the Mac is still
// (invariant 6). A failure names its step (or "convergence") and the violation found.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "checker.hpp"
#include "steps.hpp"

namespace vorrel::simulation {

enum class Layout { shared, separated };  // separated: the pairing asks for the separation

struct Life {
    Layout layout = Layout::shared;
    std::vector<Step> steps;
};

// The life of a seed: its layout and `count` steps.
Life lifeOfSeed(std::uint64_t seed, int count);
// "shared: pass 0 0, assign 1 0, …" and back.
std::string toText(const Life& life);
std::optional<Life> lifeFromText(const std::string& text);

struct Failure {
    int step = -1;  // index into the steps; steps.size() for the convergence at the end
    Violation violation;
    std::string describe(const Life& life) const;
};

// Runs the life; the first failure, none when every invariant held throughout.
std::optional<Failure> live(const Life& life);

// The shortest life found that fails the same invariant as `failure` (steps removed in chunks,
// then one at a time), at most `attempts` lives tried.
Life shrink(const Life& life, const Failure& failure, int attempts = 300);

}  // namespace vorrel::simulation
