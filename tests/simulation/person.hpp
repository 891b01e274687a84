#pragma once
// The person at the Mac: quits and starts Chrome (from the Dock or a separated profile's
// launcher), adds and renames Chrome profiles, changes their own settings while Chrome is
// closed, adds a certificate of their own to the keychain.
//
// The model keeps what is the person's, for the checker: each profile's data file and settings
// (Preferences without the gateway rules, which are the agent's while it assigns there), the
// gateway rules the person had before any assignment, the Local State keys and the person's
// certificates.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "steps.hpp"
#include "testing/pki.hpp"

namespace vorrel::flows {
class FlowMac;
}

namespace vorrel::simulation {

using core::Json;
using core::Path;

struct PersonProfile {
    std::string folder;
    std::string name;
    std::string data;          // the bytes of its "Bookmarks"
    Json settings;             // its "Preferences" without the gateway rules
    Json ownGatewayRules;      // pattern → rule the person had there (an object)
};

class Person {
public:
    explicit Person(flows::FlowMac& flow);

    // Applies a person's step; false when it does not apply (nothing changed).
    bool apply(const Step& step);

    const std::vector<PersonProfile>& profiles() const { return profiles_; }
    const PersonProfile* profile(const std::string& folder) const;
    const std::set<std::string>& ownCertificates() const { return ownCertificates_; }
    // The person's key in the shared "Local State".
    static const char* localStateKey() { return "vorrel_sim_person"; }
    const Json& localStateValue() const { return localState_; }

    // The data directory a profile folder lives in now: the shared one, or the separated one
    // holding it (none when neither holds it).
    std::optional<Path> dataDirectoryOf(const std::string& folder) const;
    // The data directory of each running Chrome instance (its --user-data-dir, else the shared).
    std::vector<Path> runningDataDirectories();
    // The gateway rules of a profile's "Preferences" (an object, pattern → rule; empty when none).
    static Json gatewayRulesOf(const Json& preferences);
    // "Preferences" without the gateway rules.
    static Json withoutGatewayRules(Json preferences);

private:
    bool chromeRunsOn(const Path& dataDirectory);
    void writeLocalState(const Path& dataDirectory, const std::function<void(Json&)>& change);

    flows::FlowMac& flow_;
    std::vector<PersonProfile> profiles_;
    std::set<std::string> ownCertificates_;
    Json localState_ = Json::object();
    std::unique_ptr<testing::TestAuthority> authority_;
    int counter_ = 0;
};

}  // namespace vorrel::simulation
