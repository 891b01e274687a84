#include "panel_model.hpp"

#include <algorithm>

#include "flow_fixture.hpp"

namespace vorrel::simulation {

namespace {

const char* const kRestartId = "r1";

}  // namespace

const std::vector<PanelProfile>& PanelModel::profiles() {
    static const std::vector<PanelProfile> all = {
        {"11111111-1111-4111-8111-111111111111", "Default"},
        {"22222222-2222-4222-8222-222222222222", "Profile 1"},
        {"33333333-3333-4333-8333-333333333333", "Profile 2"},
    };
    return all;
}

std::vector<std::string> PanelModel::pathsFaulted() {
    const std::string restart = std::string("/restart/") + kRestartId;
    return {"/plan", "/report", "/released", "/restart", restart + "/closing", restart + "/finished"};
}

PanelModel::PanelModel(flows::FlowMac& flow) : flow_(flow) {
    flow_.panel.setRestart(true, kRestartId);
    publish();
}

Issued PanelModel::issue(const std::string& subjectCN) {
    const std::string id = "c" + std::to_string(next_++);
    const auto identity = flow_.panel.issueCertificate(id, subjectCN);
    Issued issued{id, identity.fingerprint, identity.subjectCN, identity.issuerCN};
    issued_[id] = issued;
    return issued;
}

const Issued* PanelModel::issued(const std::string& certificateId) const {
    auto found = issued_.find(certificateId);
    return found == issued_.end() ? nullptr : &found->second;
}

void PanelModel::publish() {
    Json assignments = Json::array();
    for (const auto& [profileId, certificate] : assigned_)
        assignments.push_back(
            {{"profile_id", profileId}, {"certificate_id", certificate.id}, {"fingerprint", certificate.fingerprint}});
    Json releases = Json::array();
    for (const auto& [profileId, released] : releases_)
        for (const Issued& certificate : released)
            releases.push_back({{"profile_id", profileId},
                                {"certificate_id", certificate.id},
                                {"fingerprint", certificate.fingerprint},
                                {"release_token", "rt-" + certificate.id},
                                {"subject_cn", certificate.subjectCN},
                                {"issuer_cn", certificate.issuerCN}});
    flow_.setPlan(assignments, releases);
}

bool PanelModel::apply(const Step& step) {
    const auto& all = profiles();
    const std::string& profile = all[static_cast<std::size_t>(step.a) % all.size()].id;
    const auto serve = [&](const std::string& profileId, const Issued& certificate) {
        const auto identity = flow_.panel.certificate(certificate.id);
        flow_.panel.setBundle(profileId, certificate.id, *identity, flows::FlowMac::kBundlePassword);
    };
    const auto releaseAt = [&](const std::string& profileId) {
        auto found = assigned_.find(profileId);
        if (found == assigned_.end()) return;
        releases_[profileId].push_back(found->second);
        // What the agent last reported there is the past from now on.
        reports_.push_back({profileId, found->second.id, "release-ordered", ""});
        foreign_.erase(profileId);
        assigned_.erase(found);
    };
    switch (step.kind) {
        case Kind::assign: {
            if (assigned_.count(profile)) return false;
            const Issued certificate = issue("Holder " + std::to_string(next_));
            serve(profile, certificate);
            assigned_[profile] = certificate;
            break;
        }
        case Kind::replace: {
            auto found = assigned_.find(profile);
            if (found == assigned_.end()) return false;
            const Issued renewal = issue(found->second.subjectCN);
            serve(profile, renewal);
            foreign_.erase(profile);
            found->second = renewal;
            break;
        }
        case Kind::release:
            if (!assigned_.count(profile)) return false;
            releaseAt(profile);
            break;
        case Kind::reassign: {
            const std::string& to = all[static_cast<std::size_t>(step.b) % all.size()].id;
            auto found = assigned_.find(profile);
            if (to == profile || found == assigned_.end()) return false;
            const Issued certificate = found->second;
            releaseAt(profile);
            releaseAt(to);
            moved_.insert(certificate.id);
            serve(to, certificate);
            assigned_[to] = certificate;
            break;
        }
        case Kind::restartReady:
            flow_.panel.clearForced("/restart");
            flow_.panel.setRestart(true, kRestartId);
            return true;
        case Kind::restartWait:
            flow_.panel.clearForced("/restart");
            flow_.panel.setRestart(false);
            unsettled_ = true;
            return true;
        case Kind::restartRefuse:
            flow_.panel.force("/restart", 403);
            unsettled_ = true;
            return true;
        case Kind::planChangesMidPass: {
            // The next "/plan" answers the plan as it stands; the one after it, the plan changed.
            panel::ScriptedAnswer before;
            before.body = core::serialize(flow_.panel.plan());
            before.times = 1;
            flow_.panel.force("/plan", before);
            oneOffs_.push_back("/plan");
            unsettled_ = true;
            return apply(Step{assigned_.count(profile) ? Kind::replace : Kind::assign, step.a, 0});
        }
        case Kind::answer500:
        case Kind::answer401: {
            const auto paths = pathsFaulted();
            const std::string& path = paths[static_cast<std::size_t>(step.a) % paths.size()];
            panel::ScriptedAnswer failure;
            failure.status = step.kind == Kind::answer500 ? 500 : 401;
            failure.body = "{}";
            failure.times = 1;
            flow_.panel.force(path, failure);
            oneOffs_.push_back(path);
            unsettled_ = true;
            return true;
        }
        case Kind::slowAnswer: {
            const auto paths = pathsFaulted();
            slowPath_ = step.a == 0 ? std::string("/bundle/") : paths[static_cast<std::size_t>(step.a) % paths.size()];
            return true;
        }
        case Kind::foreignBundle: {
            auto found = assigned_.find(profile);
            if (found == assigned_.end()) return false;
            const auto other = flow_.panel.issueCertificate("foreign-" + found->second.id, "Someone Else");
            flow_.panel.setBundleAnswer(profile, found->second.id,
                                        panel::TestPanel::bundleFor(found->second.id, other, flows::FlowMac::kBundlePassword));
            foreign_.insert(profile);
            unsettled_ = true;
            return true;
        }
        default:
            return false;
    }
    publish();
    return true;
}

std::string PanelModel::enrol(const std::vector<std::string>& labels, bool revokeOld) {
    const std::string code = "CODE-" + std::to_string(++pairings_);
    const std::string token = "token-" + std::to_string(pairings_);
    Json listed = Json::array();
    for (std::size_t i = 0; i < profiles().size(); ++i)
        listed.push_back({{"id", profiles()[i].id}, {"label", i < labels.size() ? labels[i] : "Perfil"}});
    flow_.panel.addEnrollment(code, {token, listed});
    if (revokeOld) flow_.panel.revokeToken(token_);
    token_ = token;
    return code;
}

void PanelModel::settle() {
    for (const std::string& path : pathsFaulted()) flow_.panel.clearForced(path);
    oneOffs_.clear();
    slowPath_.clear();
    flow_.panel.setRestart(true, kRestartId);
    for (const std::string& profileId : foreign_) {
        const Issued& certificate = assigned_.at(profileId);
        flow_.panel.setBundle(profileId, certificate.id, *flow_.panel.certificate(certificate.id),
                              flows::FlowMac::kBundlePassword);
    }
    foreign_.clear();
    unsettled_ = false;
}

void PanelModel::absorb() {
    for (const auto& request : flow_.panel.requests()) {
        // A request a one-off failure answered did not reach the panel's state.
        auto oneOff = std::find(oneOffs_.begin(), oneOffs_.end(), request.path);
        if (oneOff != oneOffs_.end()) {
            oneOffs_.erase(oneOff);
            continue;
        }
        if (request.path == "/report") {
            const Json body = request.json();
            reports_.push_back({body.value("profileId", ""), body.value("certificateId", ""), body.value("state", ""),
                                body.value("detailCode", "")});
        } else if (request.path == "/released") {
            const Json body = request.json();
            const std::string profileId = body.value("profileId", "");
            const std::string certificateId = body.value("certificateId", "");
            auto& released = releases_[profileId];
            released.erase(std::remove_if(released.begin(), released.end(),
                                          [&](const Issued& certificate) { return certificate.id == certificateId; }),
                           released.end());
            if (released.empty()) releases_.erase(profileId);
            confirmed_.emplace_back(profileId, certificateId);
            reports_.push_back({profileId, certificateId, "released", "confirmed"});
            publish();
        }
    }
    flow_.panel.clearRequests();
}

std::set<std::string> PanelModel::confirmedReleases() const {
    std::set<std::string> fingerprints;
    for (const auto& [profileId, certificateId] : confirmed_)
        if (!moved_.count(certificateId)) fingerprints.insert(issued_.at(certificateId).fingerprint);
    for (const auto& [profileId, certificate] : assigned_) fingerprints.erase(certificate.fingerprint);
    return fingerprints;
}

std::optional<Report> PanelModel::lastReport(const std::string& profileId) const {
    for (auto report = reports_.rbegin(); report != reports_.rend(); ++report)
        if (report->profileId == profileId) return *report;
    return std::nullopt;
}

}  // namespace vorrel::simulation
