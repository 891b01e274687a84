#pragma once
// The certificate auto-selection rules in a profile's "Preferences":
// profile → content_settings → exceptions → auto_select_certificate → origin pattern → rule.

#include <optional>
#include <string>

#include "core/context.hpp"
#include "core/json.hpp"

namespace vorrel::chrome {

// The "Preferences" file of a profile folder, under `operationRoot` when set, else
// `chromeRoot`. Fails with "profile_error" for a folder name of another form, a path through
// a symbolic link, or a missing file.
core::Path preferenceURL(const core::Context& context, const std::string& folder);
// The same, with none when nothing is at the file's path (the file or its profile folder is
// gone); every other refusal as preferenceURL.
std::optional<core::Path> existingPreferenceURL(const core::Context& context, const std::string& folder);

// `object` with both gateway rules set to one filter {SUBJECT CN, ISSUER CN}; everything else
// untouched; a non-object level on the way is replaced by an object.
core::Json preferences(const core::Context& context, core::Json object, const std::string& subject,
                       const std::string& issuer);

}  // namespace vorrel::chrome
