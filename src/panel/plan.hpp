#pragma once
// The plan, the answer of "/plan", read once into typed values: the assignments to install and
// the releases to carry out, each entry with its members read by one rule each.
//
// Members are read leniently: one that is missing or not a string is none. An entry that is not
// an object stays in its list with every member none, so that it is still reported (an
// assignment) or still stops the releases (a release). A list that is missing or not a list is
// empty; a plan that is not an object has no entries.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace vorrel::panel {

// Most entries ("assignments" and "releases" together) a plan may hold: far above any real
// plan, low enough that a pass over all of them stays short.
inline constexpr std::size_t kMaxPlanEntries = 10'000;

struct Assignment {
    std::optional<std::string> profileId;      // "profile_id"
    std::optional<std::string> certificateId;  // "certificate_id"
    std::optional<std::string> fingerprint;    // "fingerprint"
    // The same three members as received, whatever their type; none when missing. The status
    // reports copy the two ids, and an assignment listed twice is told by all three.
    std::optional<core::Json> profileIdValue;
    std::optional<core::Json> certificateIdValue;
    std::optional<core::Json> fingerprintValue;

    bool operator==(const Assignment&) const = default;
};

struct Release {
    std::optional<std::string> profileId;      // "profile_id"
    std::optional<std::string> certificateId;  // "certificate_id"
    std::optional<std::string> fingerprint;    // "fingerprint"
    std::optional<std::string> releaseToken;   // "release_token"
    std::optional<std::string> subjectCN;      // "subject_cn"
    std::optional<std::string> issuerCN;       // "issuer_cn"

    bool operator==(const Release&) const = default;
};

struct Plan {
    std::vector<Assignment> assignments;  // in the plan's order, duplicates kept
    std::vector<Release> releases;        // in the plan's order

    // Fails with "answer_too_large" for a plan of more than kMaxPlanEntries entries, counted
    // before any entry is read, as an answer over its size does.
    static Plan read(const core::Json& answer);
    // As read(), from the answer's bytes; fails with the parser's error for bytes that are not JSON.
    static Plan parse(std::string_view answer);
};

// The last plan read and the bytes it was read from: the same answer again is not read again.
// Fails as Plan::parse and then holds nothing.
class LastPlan {
public:
    const Plan& parse(std::string bytes);

private:
    std::optional<std::string> bytes_;
    Plan plan_;
};

}  // namespace vorrel::panel
