#pragma once
// The installed copy of the agent and its two launchd agents.

#include "core/context.hpp"

namespace vorrel::setup {

inline constexpr const char* kSyncAgentLabel = "es.vorrel.certificates";
inline constexpr const char* kLoginAgentLabel = "es.vorrel.profiles.startup";
inline constexpr const char* kInstalledName = "vorrel-certificates";
inline constexpr const char* kLaunchctlProgram = "/bin/launchctl";

// Copies the running executable, writes both property lists, reloads both agents. Fails with
// the file or property-list error, or "installation_error".
void installRuntime(core::Context& context);
// What the login agent runs ("open-profiles"): reopens every separated profile.
void openProfilesAtLogin(core::Context& context);
// "open-profile" id: reads the record and opens that profile (bringing an open one forward).
void openProfile(core::Context& context, const std::string& profileId);

}  // namespace vorrel::setup
