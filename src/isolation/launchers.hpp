#pragma once
#include <string>
#include <vector>

#include "core/context.hpp"
#include "core/json.hpp"

namespace vorrel::isolation {

// Where and under which name the launcher of one mapped profile lives.
struct LauncherPlan {
    std::string id;
    std::string bundleName;  // "Vorrel · " + the launcher name
    core::Path bundle;
    std::string identifier;
};
std::vector<LauncherPlan> launcherPlans(const core::Context& context, const core::Record& record);
core::Path launcherFolder(const core::Context& context);

// What profileLaunchers would refuse, found without writing anything: a launcher folder
// reached through a symbolic link, or a bundle of a launcher's name that belongs to someone
// else ("migration_error"); an unreadable Info.plist fails with its file or property-list error.
void checkLaunchers(const core::Context& context, const core::Record& record);

// One launcher application per mapped profile under `home`/Applications/Vorrel Profiles.
// Fails with "migration_error" for a foreign bundle of the same name, or the file or
// property-list error.
void profileLaunchers(const core::Context& context, const core::Record& record);

// One POSIX shell word equal to `text`.
std::string shellQuote(const std::string& text);

}  // namespace vorrel::isolation
