#pragma once
// The panel as the simulation drives it: three panel profiles tied to three Chrome profiles,
// each assigned at most one certificate; releases listed until the agent confirms them; the
// restart answer; one-off failures and changes that land in the middle of a pass.
//
// The model is the truth the checker compares the Mac with: what is assigned, what was
// released and confirmed, and every report the agent sent.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "steps.hpp"
#include "test_panel/test_panel.hpp"

namespace vorrel::flows {
class FlowMac;
}

namespace vorrel::simulation {

using core::Json;

struct PanelProfile {
    std::string id;      // panel profile id
    std::string folder;  // the Chrome profile folder it is tied to
};

// A certificate the panel issued.
struct Issued {
    std::string id;
    std::string fingerprint;
    std::string subjectCN;
    std::string issuerCN;
};

// One report the agent sent; a confirmed release is kept among them as state "released", and
// a release the panel orders as "release-ordered".
struct Report {
    std::string profileId;
    std::string certificateId;
    std::string state;
    std::string detailCode;
};

class PanelModel {
public:
    static const std::vector<PanelProfile>& profiles();
    static std::vector<std::string> pathsFaulted();  // the paths answer500/answer401 pick from

    explicit PanelModel(flows::FlowMac& flow);

    // Applies a panel step; false when it does not apply (nothing changed).
    bool apply(const Step& step);
    // The end of a change: no more failures, the restart allowed.
    void settle();
    // Whether the answer to `path` is slow in this pass; a pass's end clears it.
    bool slow(const std::string& path) const { return !slowPath_.empty() && path.starts_with(slowPath_); }
    void passEnded() { slowPath_.clear(); }
    // Pairs again: a new code whose enrollment lists the three profiles with these labels, the
    // old token revoked first when `revokeOld`. Returns the code to type.
    std::string enrol(const std::vector<std::string>& labels, bool revokeOld);
    // Takes in what the agent sent since the last call: reports and confirmed releases (a
    // confirmed release leaves the plan).
    void absorb();

    // profile id → the certificate assigned there now
    const std::map<std::string, Issued>& assigned() const { return assigned_; }
    // profile id → certificates released there and not yet confirmed
    const std::map<std::string, std::vector<Issued>>& pendingReleases() const { return releases_; }
    // fingerprints whose release the agent confirmed (and that no assignment names again; a
    // certificate that moved to another profile is left out: its release and its new
    // assignment may cross in any order)
    std::set<std::string> confirmedReleases() const;
    const std::vector<Report>& reports() const { return reports_; }
    // The last report for a profile, none before the first.
    std::optional<Report> lastReport(const std::string& profileId) const;
    const Issued* issued(const std::string& certificateId) const;
    const std::map<std::string, Issued>& issuedCertificates() const { return issued_; }
    // True while the panel serves something other than its plan as it stands (a one-off
    // failure, a foreign bundle, a restart refused or held).
    bool unsettled() const { return unsettled_; }

private:
    Issued issue(const std::string& subjectCN);
    void publish();

    flows::FlowMac& flow_;
    std::map<std::string, Issued> assigned_;
    std::map<std::string, std::vector<Issued>> releases_;
    std::vector<std::pair<std::string, std::string>> confirmed_;  // (profile id, certificate id)
    std::map<std::string, Issued> issued_;
    std::vector<Report> reports_;
    std::set<std::string> moved_;    // certificate ids reassigned to another profile
    std::set<std::string> foreign_;  // profile ids whose bundle is foreign
    std::vector<std::string> oneOffs_;
    std::string slowPath_;
    std::string token_ = "flow-token";
    int pairings_ = 0;  // paths whose next answer is a one-off failure or plan
    int next_ = 1;
    bool unsettled_ = false;
};

}  // namespace vorrel::simulation
