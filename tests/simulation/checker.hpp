#pragma once
// The invariants of the agent's life, looked at after every step:
//   1. at rest, every Chrome that was open before a pass is open after it;
//   2. nothing of the person's is lost or changed (certificates, settings, rules of their own,
//      "Local State" keys, every profile's data);
//   3. every assignment last reported installed stands: its identity in the keychain, its
//      rule on both gateway hosts in its profile (an assignment the panel has since changed
//      is the next pass's to answer for);
//   4. released certificates are gone (unless the panel moved them to another profile) and,
//      where nothing is assigned or waits for its release, the gateway rules are the person's;
//   5. the record and the separation's journal parse and agree with the disk: a separated
//      record has every profile in its own data directory, a shared one no journal left;
//   6. convergence: once the panel settles and faults stop, a few passes install and report
//      everything, confirm every release, leave the record's installations and the keychain
//      holding only what is assigned (and the person's own), and the pass after that changes
//      nothing. The record may lag the keychain while a release cut short waits for the next
//      pass to repeat it, so that agreement is checked here.
// Each check returns the violations it found, one line each, led by the invariant's number.

#include <string>
#include <vector>

#include "core/json.hpp"

namespace vorrel::flows {
class FlowMac;
}

namespace vorrel::simulation {

class PanelModel;
class Person;

using core::Path;

struct Violation {
    int invariant = 0;
    std::string what;
};

class Checker {
public:
    Checker(flows::FlowMac& flow, const PanelModel& panel, const Person& person)
        : flow_(flow), panel_(panel), person_(person) {}

    // 1: `before` are the data directories Chrome was open on before the pass.
    std::vector<Violation> chromeReopened(const std::vector<Path>& before, const std::vector<Path>& now) const;
    // 2 to 5, at rest (no pass died since the last one that ended).
    std::vector<Violation> atRest() const;
    // 5 alone: what must hold even right after the agent died.
    std::vector<Violation> records() const;
    // 6, after the settling passes: everything assigned is installed and reported, every
    // release confirmed.
    std::vector<Violation> converged() const;

    // What a pass could change: every file under the home (path → bytes) and the keychain.
    static std::string fingerprintOfMac(flows::FlowMac& flow);

private:
    void person(std::vector<Violation>& found) const;
    void installed(std::vector<Violation>& found) const;
    void released(std::vector<Violation>& found) const;
    // Whether `certificateId` stands in panel profile `profileId`: identity and both rules.
    std::string standing(const std::string& profileId, const std::string& certificateId) const;
    std::string folderOf(const std::string& profileId) const;

    flows::FlowMac& flow_;
    const PanelModel& panel_;
    const Person& person_;
};

}  // namespace vorrel::simulation
