#pragma once
// The version of macOS the agent runs on, as the system records it: "ProductVersion" ("13.6",
// "15.0.1") of SystemVersion.plist under the system root. The agent and the keychain stand-in
// read it alike.

#include <compare>
#include <optional>
#include <string>
#include <string_view>

#include "platform/files.hpp"

namespace vorrel::core {

inline constexpr const char* kSystemVersionFile = "System/Library/CoreServices/SystemVersion.plist";

struct MacosVersion {
    int major = 0;
    int minor = 0;
    int patch = 0;
    auto operator<=>(const MacosVersion&) const = default;
};

// "N", "N.N" or "N.N.N" (decimal, at most 4 digits each); none for anything else.
std::optional<MacosVersion> parseMacosVersion(std::string_view text);
// The version recorded under `systemRoot`; none when the file is missing, unreadable, larger
// than a system file can be, no property list, or holds no version of that form.
std::optional<MacosVersion> macosVersion(platform::Files& files, const platform::Path& systemRoot);

// A SystemVersion.plist naming `version` as a Mac's does (for the simulated Mac and tests).
std::string systemVersionPlist(const std::string& version);

// From macOS 15 the keychain reads PKCS#12 files protected with PBES2 (AES under PBKDF2) and a
// SHA-2 MAC; before, only the PKCS#12 PBE schemes (RC2, 3DES, RC4) with a SHA-1 or MD5 MAC.
inline bool readsModernPkcs12(const MacosVersion& version) { return version.major >= 15; }

}  // namespace vorrel::core
