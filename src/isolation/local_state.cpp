/*
 * Cuts a Chrome "Local State" object down to one side of a split: info_cache is filtered first,
 * then the folder lists and a string last_used are made to agree with what is left, and other
 * members are carried over unchanged.
 */
#include "isolation/local_state.hpp"

namespace vorrel::isolation {

namespace {

const char* const kProfileLists[] = {"last_active_profiles", "profiles_order"};

bool isListOfStrings(const core::Json* value) {
    if (value == nullptr || !value->is_array()) return false;
    for (const auto& element : *value)
        if (!element.is_string()) return false;
    return true;
}

}  // namespace

core::Json splitLocalState(core::Json localState, const std::set<std::string>& folders, bool keep) {
    core::Json result = core::object(localState);
    core::Json profile = core::objectMember(result, "profile");
    const core::Json cache = core::objectMember(profile, "info_cache");

    core::Json kept = core::Json::object();
    // One comparison serves both directions: for {"Profile 2"}, keep takes just that folder and
    // !keep all the others.
    for (const auto& [folder, entry] : cache.items())
        if (folders.contains(folder) == keep) kept[folder] = entry;
    profile["info_cache"] = kept;

    for (const char* name : kProfileLists) {
        core::Json list = core::Json::array();
        const core::Json* old = core::member(profile, name);
        if (isListOfStrings(old))
            for (const auto& folder : *old)
                if (kept.contains(folder.get<std::string>())) list.push_back(folder);
        // `old` points into profile, so the new list is finished before it replaces the old one.
        profile[name] = std::move(list);
    }

    // A last_used that is no string stays and also prevents the fallback, which takes the first
    // kept key.
    const core::Json* lastUsed = core::member(profile, "last_used");
    if (lastUsed != nullptr && lastUsed->is_string() && !kept.contains(lastUsed->get<std::string>()))
        profile.erase("last_used");
    // The object's keys iterate in byte order, which for UTF-8 is code-point order.
    if (!profile.contains("last_used") && !kept.empty()) profile["last_used"] = kept.begin().key();

    // Must follow the loop above, whose filtered list it replaces.
    if (keep) {
        core::Json all = core::Json::array();
        for (const auto& [folder, entry] : kept.items()) all.push_back(folder);
        profile["last_active_profiles"] = std::move(all);
    }

    result["profile"] = std::move(profile);
    return result;
}

}  // namespace vorrel::isolation
