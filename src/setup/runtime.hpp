#pragma once
// The installed copy of the agent and its two launchd agents.

#include <string>

#include "core/context.hpp"

namespace vorrel::setup {

inline constexpr const char* kSyncAgentLabel = "es.vorrel.certificates";
inline constexpr const char* kLoginAgentLabel = "es.vorrel.profiles.startup";
inline constexpr const char* kInstalledName = "vorrel-certificates";
inline constexpr const char* kLaunchctlProgram = "/bin/launchctl";

// `support` + "vorrel-certificates", the copy that launchd runs.
core::Path installedCopy(const core::Context& context);
// `home` + "Library/LaunchAgents", where both property lists ("<label>.plist") are written.
core::Path launchAgentsFolder(const core::Context& context);

// Copies the running executable (`executable`, the file this process runs) to the installed
// copy with mode 700, writes both property lists, and reloads both agents in the user's
// graphical domain through launchctl. Fails with the file or property-list error, or with
// "installation_error" when launchctl cannot load an agent; an agent reloaded before the
// failure stays loaded.
void installRuntime(const core::Context& context);
// What the login agent runs ("open-profiles"): reopens every separated profile, in ascending
// id order, unless a restart or a separation is under way. Fails with the record's read or
// parse error, or with the last profile's failure after trying all of them.
void openProfilesAtLogin(const core::Context& context);
// "open-profile" id: reads the record and opens that profile (bringing an open one forward).
void openProfile(const core::Context& context, const std::string& profileId);

}  // namespace vorrel::setup
