#pragma once
// What the agent relies on of Google Chrome, an outside program.

#include <cstddef>
#include <string>
#include <string_view>

namespace vorrel::chrome {

inline constexpr const char* kChromeBundlePath = "/Applications/Google Chrome.app";
inline constexpr const char* kChromeBundleIdentifier = "com.google.Chrome";
inline constexpr const char* kChromeTeam = "EQHXZ8M8AV";
inline constexpr const char* kChromePartition = "teamid:EQHXZ8M8AV";
inline constexpr const char* kChromeOpenName = "Google Chrome";  // how /usr/bin/open knows it
inline constexpr const char* kOpenProgram = "/usr/bin/open";
inline constexpr const char* kLocalState = "Local State";
inline constexpr const char* kPreferences = "Preferences";
// Largest "Preferences" read: far above what Chrome writes (a few megabytes at most).
inline constexpr std::size_t kMaxPreferencesBytes = 64u * 1024u * 1024u;

// "Default", or the whole name matching "^Profile [0-9]+$".
bool isProfileFolder(std::string_view name);

}  // namespace vorrel::chrome
