#pragma once
// The agent's JSON files (the configuration record and the migration journal), and what one
// synchronization pass keeps of the documents it reads more than once.

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "core/json.hpp"
#include "platform/files.hpp"

namespace vorrel::core {

// The keys of the configuration record, each spelled once.
namespace keys {
inline constexpr const char* kToken = "token";
inline constexpr const char* kAgentId = "agentId";
inline constexpr const char* kMapping = "mapping";
inline constexpr const char* kInstalled = "installed";
inline constexpr const char* kProfileFingerprints = "profileFingerprints";
inline constexpr const char* kRuleRevisions = "ruleRevisions";
inline constexpr const char* kOwnedCertificates = "ownedCertificates";
inline constexpr const char* kPreviousRules = "previousRules";
inline constexpr const char* kPreviousOriginRules = "previousOriginRules";
inline constexpr const char* kChromeAuthorizations = "chromeAuthorizations";
inline constexpr const char* kAuthorizationNeedsAttention = "authorizationNeedsAttention";
inline constexpr const char* kIsolationRequested = "isolationRequested";
inline constexpr const char* kIsolationVersion = "isolationVersion";
inline constexpr const char* kIsolationMoving = "isolationMoving";
inline constexpr const char* kProfileNames = "profileNames";
inline constexpr const char* kLaunchersPending = "launchersPending";
// The Chrome restart under way: its id, the one profile it concerns, its mode ("migration").
inline constexpr const char* kChromeRestartId = "chromeRestartId";
inline constexpr const char* kChromeRestartProfile = "chromeRestartProfile";
inline constexpr const char* kChromeRestartMode = "chromeRestartMode";
}  // namespace keys

// The revision of the rule layout the agent writes today (both gateway patterns), recorded per
// profile in "ruleRevisions"; installations recorded under another revision are pending.
inline constexpr int kRuleRevision = 2;

// The agent's own certificates: the strings of "ownedCertificates". As for every key, a value of
// another type than a list of fingerprints is no value: no list, or a list holding anything but
// strings, owns nothing (counting nothing as owned can only keep certificates, never delete one).
std::set<std::string> ownedCertificates(const Json& record);

// The file's top-level object; a top-level list reads as an empty object. Fails with the
// file error or the parser's error.
Json readObject(platform::Files& files, const Path& path);

// Compact, sorted keys, atomic, mode 600 from the first byte; missing directories are created
// with mode 700. Fails with the file or serialisation error.
void writeObject(platform::Files& files, const Json& object, const Path& path);

// The last document read from one source, with its bytes: the same bytes again give the same
// value without parsing them again; any other bytes are parsed and replace it. Every read still
// gets all of the bytes and compares them. The value is the top-level object (a top-level list
// gives an empty object). Fails with the parser's error and then holds nothing.
class ParsedDocument {
public:
    const Json& parse(std::string bytes);
    // Reads the file; fails with the file error or as parse().
    const Json& read(platform::Files& files, const Path& path) { return parse(files.read(path)); }

private:
    std::optional<std::string> bytes_;
    Json value_;
};

// What one synchronization pass reads again and again, owned by the pass and gone with it: the
// record (before every profile and in each preauthorization) and the fingerprints of the
// keychain's certificates (listed once per profile). The plan, the same answer for every
// profile, is kept beside it by the pass (panel::LastPlan).
struct PassReads {
    ParsedDocument record;
    // Certificate DER bytes → fingerprint. Ordered by their bytes: two certificates differ
    // within their first few dozen bytes (the serial number), so a lookup compares little,
    // where hashing would read every byte.
    std::map<std::string, std::string, std::less<>> fingerprints;
};

}  // namespace vorrel::core
