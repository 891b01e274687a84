#include "isolation/store_migration.hpp"


#include <optional>
#include <set>

#include "chrome/chrome_component.hpp"
#include "core/base64.hpp"
#include "core/ascii.hpp"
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

// The journal holds a whole "Local State" (up to the cap of the agent's files) in Base64, a
// third larger, and the mapping of a record: its cap is set by what it must be able to carry,
// so that a journal written for any "Local State" read is one that can be read back.
constexpr std::size_t kMaxJournalBytes = (platform::kMaxFileBytes + 2) / 3 * 4 + platform::kMaxFileBytes;

[[noreturn]] void refuse() { throw core::failure(core::ErrorCode::migrationError); }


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


// Two profiles on one folder, or two ids that name one data directory on a disk that does not
// tell letter case apart (as macOS disks by default do not).
bool sharesAPlace(const std::map<std::string, std::string>& mapping, std::set<std::string>& folders) {
    std::set<std::string> directories;
    for (const auto& [id, folder] : mapping) {
        folders.insert(folder);
        directories.insert(core::lowerCaseAscii(id));
    }
    return folders.size() < mapping.size() || directories.size() < mapping.size();
}

// The state a migration starts from, read and checked; with `write`, the destination root and a
// new journal are made on the way, as the migration itself does.
struct Start {
    core::Path sourceRoot;
    core::Path destinationRoot;
    std::set<std::string> folders;
    std::string initial;
    core::Json initialObject;
    std::string reduced;
};

Start begin(platform::Files& files, const std::map<std::string, std::string>& mapping, const core::Path& source,
            const core::Path& destination, const core::Path& journal, bool write) {
    Start start;
    if (sharesAPlace(mapping, start.folders)) refuse();

    start.sourceRoot = files.resolveSymlinks(source);
    start.destinationRoot = files.resolveSymlinks(destination);
    if (write) files.createDirectories(start.destinationRoot, kPrivateDirectory);

    const core::Path sharedLocalState = start.sourceRoot / chrome::kLocalState;
    if (!files.exists(journal)) {
        start.initial = files.read(sharedLocalState);
        if (!isValidMapping(mapping)) refuse();
        // The journal is in place before the first change, so that every later run derives
        // each "Local State" from these bytes and never from a half-migrated state.
        if (write)
            core::writeObject(files, core::Json{{"localState", core::encodeBase64(start.initial)}, {"mapping", mappingObject(mapping)}},
                              journal, kMaxJournalBytes);
    } else {
        const core::Json recorded = core::readObject(files, journal, kMaxJournalBytes);
        if (core::objectMember(recorded, "mapping") != mappingObject(mapping)) refuse();
        const std::optional<std::string> encoded = core::stringMember(recorded, "localState");
        if (!encoded) refuse();
        std::optional<std::string> decoded = core::decodeBase64(*encoded);
        if (!decoded) refuse();
        start.initial = std::move(*decoded);
    }

    start.initialObject = core::object(core::parseJson(start.initial));
    start.reduced = core::serialize(splitLocalState(start.initialObject, start.folders, false));

    // Anything but the two states this migration writes means Chrome or someone else changed
    // the file after the journal was taken; going on would lose that change.
    const std::string current = files.read(sharedLocalState);
    if (current != start.initial && current != start.reduced) refuse();
    return start;
}

struct ProfilePlace {
    core::Path profileFolder;
    core::Path dataDirectory;
    core::Path target;
    bool inSource = false;
};

// Where one profile is and goes; refused when a link is on the way or the folder is in both
// places or in neither.
// With `write`, the data directory is made once its path is known to be plain.
ProfilePlace place(platform::Files& files, const Start& start, const std::string& id, const std::string& folder,
                   bool write) {
    ProfilePlace place{start.sourceRoot / folder, start.destinationRoot / id, start.destinationRoot / id / folder};
    if (files.resolveSymlinks(place.profileFolder) != place.profileFolder) refuse();
    if (files.resolveSymlinks(place.dataDirectory) != place.dataDirectory) refuse();
    if (write) files.createDirectories(place.dataDirectory, kPrivateDirectory);
    place.inSource = files.exists(place.profileFolder);
    if (place.inSource == files.exists(place.target)) refuse();
    return place;
}

}  // namespace

void checkStores(platform::Files& files, const std::map<std::string, std::string>& mapping, const core::Path& source,
                 const core::Path& destination, const core::Path& journal) {
    const Start start = begin(files, mapping, source, destination, journal, false);
    for (const auto& [id, folder] : mapping) place(files, start, id, folder, false);
}

void isolateStores(platform::Files& files, const std::map<std::string, std::string>& mapping, const core::Path& source,
                   const core::Path& destination, const core::Path& journal, const std::function<bool()>& isStopped) {
    if (!isStopped()) refuse();
    const Start start = begin(files, mapping, source, destination, journal, true);

    for (const auto& [id, folder] : mapping) {  // std::map: ascending id, byte by byte
        if (!isStopped()) refuse();
        const ProfilePlace where = place(files, start, id, folder, true);
        if (where.inSource) files.move(where.profileFolder, where.target);
        core::writeObject(files, splitLocalState(start.initialObject, {folder}, true),
                          where.dataDirectory / chrome::kLocalState);
    }

    if (!isStopped()) refuse();
    files.writeAtomically(start.sourceRoot / chrome::kLocalState, start.reduced, kLocalStateMode);
}

}  // namespace vorrel::isolation
