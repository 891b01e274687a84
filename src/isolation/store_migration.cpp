#include "isolation/store_migration.hpp"


#include <optional>
#include <set>

#include "chrome/chrome_component.hpp"
#include "core/base64.hpp"
#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/record.hpp"
#include "core/uuid.hpp"
#include "isolation/local_state.hpp"

namespace vorrel::isolation {

namespace {

constexpr unsigned kPrivateDirectory = 0700;
// Chrome keeps its "Local State" private to the user; the reduced copy stays that way.
constexpr unsigned kLocalStateMode = 0600;

[[noreturn]] void refuse() { throw core::failure("migration_error"); }


core::Json mappingObject(const std::map<std::string, std::string>& mapping) {
    core::Json result = core::Json::object();
    for (const auto& [id, folder] : mapping) result[id] = folder;
    return result;
}

bool isValidMapping(const std::map<std::string, std::string>& mapping) {
    for (const auto& [id, folder] : mapping)
        if (!core::isUuid(id) || !chrome::isProfileFolder(folder)) return false;
    return true;
}

}  // namespace

void isolateStores(platform::Files& files, const std::map<std::string, std::string>& mapping, const core::Path& source,
                   const core::Path& destination, const core::Path& journal, const std::function<bool()>& isStopped) {
    if (!isStopped()) refuse();

    std::set<std::string> folders;
    for (const auto& [id, folder] : mapping) folders.insert(folder);
    if (folders.size() < mapping.size()) refuse();

    const core::Path sourceRoot = files.resolveSymlinks(source);
    const core::Path destinationRoot = files.resolveSymlinks(destination);
    files.createDirectories(destinationRoot, kPrivateDirectory);

    const core::Path sharedLocalState = sourceRoot / chrome::kLocalState;
    std::string initial;
    if (!files.exists(journal)) {
        initial = files.read(sharedLocalState);
        if (!isValidMapping(mapping)) refuse();
        // The journal is in place before the first change, so that every later run derives
        // each "Local State" from these bytes and never from a half-migrated state.
        core::writeObject(files, core::Json{{"localState", core::encodeBase64(initial)}, {"mapping", mappingObject(mapping)}}, journal);
    } else {
        const core::Json recorded = core::readObject(files, journal);
        if (core::objectMember(recorded, "mapping") != mappingObject(mapping)) refuse();
        const std::optional<std::string> encoded = core::stringMember(recorded, "localState");
        if (!encoded) refuse();
        std::optional<std::string> decoded = core::decodeBase64(*encoded);
        if (!decoded) refuse();
        initial = std::move(*decoded);
    }

    const core::Json initialObject = core::object(core::parseJson(initial));
    const std::string reduced = core::serialize(splitLocalState(initialObject, folders, false));

    // Anything but the two states this migration writes means Chrome or someone else changed
    // the file after the journal was taken; going on would lose that change.
    const std::string current = files.read(sharedLocalState);
    if (current != initial && current != reduced) refuse();

    for (const auto& [id, folder] : mapping) {  // std::map: ascending id, byte by byte
        if (!isStopped()) refuse();
        const core::Path profileFolder = sourceRoot / folder;
        const core::Path dataDirectory = destinationRoot / id;
        const core::Path target = dataDirectory / folder;
        if (files.resolveSymlinks(profileFolder) != profileFolder) refuse();
        if (files.resolveSymlinks(dataDirectory) != dataDirectory) refuse();

        files.createDirectories(dataDirectory, kPrivateDirectory);
        const bool inSource = files.exists(profileFolder);
        const bool inTarget = files.exists(target);
        if (inSource == inTarget) refuse();
        if (inSource) files.move(profileFolder, target);

        core::writeObject(files, splitLocalState(initialObject, {folder}, true), dataDirectory / chrome::kLocalState);
    }

    if (!isStopped()) refuse();
    files.writeAtomically(sharedLocalState, reduced, kLocalStateMode);
}

}  // namespace vorrel::isolation
