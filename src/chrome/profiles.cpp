/*
 * Lists the profile folders found in Local State under profile.info_cache, sorted by display name.
 * A wrong shape on the way down gives an empty list, while read and parse errors go up to the
 * caller.
 */
#include "chrome/profiles.hpp"

#include <algorithm>

#include "chrome/chrome_component.hpp"
#include "core/json.hpp"
#include "platform/text.hpp"

namespace vorrel::chrome {

int finderCompare(const std::string& left, const std::string& right) { return platform::text::FinderOrder().compare(left, right); }

std::vector<ChromeProfile> chromeProfiles(const core::Context& context) {
    const core::Json localState = core::object(core::parseJson(context.files().read(context.chromeRoot / kLocalState)));
    const core::Json cache = core::objectMember(core::objectMember(localState, "profile"), "info_cache");

    std::vector<ChromeProfile> profiles;
    for (const auto& [folder, entry] : cache.items()) {
        if (!isProfileFolder(folder)) continue;
        const std::optional<std::string> name = core::stringMember(entry, "name");
        // Only a missing or non-text name falls back to the folder; an empty name stays empty.
        profiles.push_back({folder, name.value_or(folder)});
    }
    const platform::text::FinderOrder collator;
    // Stable, so names that differ only in case keep the order of the cache.
    std::stable_sort(profiles.begin(), profiles.end(), [&](const ChromeProfile& left, const ChromeProfile& right) {
        return collator.compare(left.name, right.name) < 0;
    });
    return profiles;
}

}  // namespace vorrel::chrome
