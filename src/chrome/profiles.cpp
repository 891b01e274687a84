#include "chrome/profiles.hpp"

#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <memory>

#include "chrome/chrome_component.hpp"
#include "core/json.hpp"

namespace vorrel::chrome {

namespace {

// The user's locale as ICU takes it from the environment. A "C" or "POSIX" environment names
// no language at all, and ICU's POSIX collation orders by code point (capitals first), which
// would break the case-insensitive order; the root collation stands in for it.
icu::Locale userLocale() {
    const icu::Locale& locale = icu::Locale::getDefault();
    const std::string variant = locale.getVariant();
    if (variant == "POSIX" || variant == "posix") return icu::Locale::getRoot();
    return locale;
}

// Finder's ordering of names: the user's locale, letter case ignored while accents still
// count, and runs of digits compared by their value.
class FinderCollator {
public:
    FinderCollator() {
        UErrorCode status = U_ZERO_ERROR;
        collator_.reset(icu::Collator::createInstance(userLocale(), status));
        if (U_FAILURE(status) || !collator_) {
            status = U_ZERO_ERROR;
            collator_.reset(icu::Collator::createInstance(icu::Locale::getRoot(), status));
            if (U_FAILURE(status)) collator_.reset();
        }
        if (!collator_) return;
        status = U_ZERO_ERROR;
        collator_->setStrength(icu::Collator::SECONDARY);
        collator_->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
        if (U_FAILURE(status)) collator_.reset();
    }

    int compare(const std::string& left, const std::string& right) const {
        if (!collator_) return left.compare(right) < 0 ? -1 : (left == right ? 0 : 1);
        UErrorCode status = U_ZERO_ERROR;
        const UCollationResult result = collator_->compare(icu::UnicodeString::fromUTF8(left),
                                                           icu::UnicodeString::fromUTF8(right), status);
        if (U_FAILURE(status)) return left.compare(right) < 0 ? -1 : (left == right ? 0 : 1);
        return result == UCOL_LESS ? -1 : (result == UCOL_EQUAL ? 0 : 1);
    }

private:
    std::unique_ptr<icu::Collator> collator_;
};

}  // namespace

int finderCompare(const std::string& left, const std::string& right) { return FinderCollator().compare(left, right); }

std::vector<ChromeProfile> chromeProfiles(core::Context& context) {
    const core::Json localState = core::object(core::parseJson(context.files().read(context.chromeRoot / kLocalState)));
    const core::Json cache = core::objectMember(core::objectMember(localState, "profile"), "info_cache");

    std::vector<ChromeProfile> profiles;
    for (const auto& [folder, entry] : cache.items()) {
        if (!isProfileFolder(folder)) continue;
        const std::optional<std::string> name = core::stringMember(entry, "name");
        profiles.push_back({folder, name.value_or(folder)});
    }
    const FinderCollator collator;
    std::stable_sort(profiles.begin(), profiles.end(), [&](const ChromeProfile& left, const ChromeProfile& right) {
        return collator.compare(left.name, right.name) < 0;
    });
    return profiles;
}

}  // namespace vorrel::chrome
