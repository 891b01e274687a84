#include "panel/plan.hpp"

#include "core/errors.hpp"

namespace vorrel::panel {

namespace {

using core::Json;

std::optional<Json> value(const Json& entry, const char* key) {
    const Json* found = core::member(entry, key);
    if (found == nullptr) return std::nullopt;
    return *found;
}

const Json* list(const Json& answer, const char* key) {
    const Json* found = core::member(answer, key);
    return found != nullptr && found->is_array() ? found : nullptr;
}

Assignment assignment(const Json& entry) {
    return {core::stringMember(entry, "profile_id"), core::stringMember(entry, "certificate_id"),
            core::stringMember(entry, "fingerprint"), value(entry, "profile_id"),
            value(entry, "certificate_id"),         value(entry, "fingerprint")};
}

Release release(const Json& entry) {
    return {core::stringMember(entry, "profile_id"),    core::stringMember(entry, "certificate_id"),
            core::stringMember(entry, "fingerprint"),   core::stringMember(entry, "release_token"),
            core::stringMember(entry, "subject_cn"),    core::stringMember(entry, "issuer_cn")};
}

}  // namespace

Plan Plan::read(const Json& answer) {
    const Json* assignments = list(answer, "assignments");
    const Json* releases = list(answer, "releases");
    const std::size_t entries = (assignments != nullptr ? assignments->size() : 0) + (releases != nullptr ? releases->size() : 0);
    if (entries > kMaxPlanEntries) throw core::failure(core::ErrorCode::answerTooLarge);
    Plan plan;
    if (assignments != nullptr) {
        plan.assignments.reserve(assignments->size());
        for (const Json& entry : *assignments) plan.assignments.push_back(assignment(entry));
    }
    if (releases != nullptr) {
        plan.releases.reserve(releases->size());
        for (const Json& entry : *releases) plan.releases.push_back(release(entry));
    }
    return plan;
}

Plan Plan::parse(std::string_view answer) { return read(core::parseJson(answer)); }

const Plan& LastPlan::parse(std::string bytes) {
    if (bytes_ && *bytes_ == bytes) return plan_;
    bytes_.reset();
    plan_ = Plan::parse(bytes);
    bytes_ = std::move(bytes);
    return plan_;
}

}  // namespace vorrel::panel
