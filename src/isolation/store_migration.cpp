#include "isolation/store_migration.hpp"

#include <optional>
#include <set>
#include <vector>

#include "chrome/chrome_component.hpp"
#include "core/ascii.hpp"
#include "core/base64.hpp"
#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/record.hpp"
#include "core/uuid.hpp"
#include "isolation/local_state.hpp"

namespace vorrel::isolation {

namespace {

using Mapping = std::map<std::string, std::string>;

constexpr unsigned kPrivateDirectory = 0700;
// Chrome keeps its "Local State" private to the user; the reduced copy stays that way.
constexpr unsigned kLocalStateMode = 0600;
const char* const kAdditions = "additions";

// The journal holds a whole "Local State" (up to the cap of the agent's files) in Base64, a
// third larger, and the mapping of a record: its cap is set by what it must be able to carry,
// so that a journal written for any "Local State" read is one that can be read back.
constexpr std::size_t kMaxJournalBytes = (platform::kMaxFileBytes + 2) / 3 * 4 + platform::kMaxFileBytes;

[[noreturn]] void refuse() { throw core::failure(core::ErrorCode::migrationError); }

core::Json mappingObject(const Mapping& mapping) {
    core::Json result = core::Json::object();
    for (const auto& [id, folder] : mapping) result[id] = folder;
    return result;
}

bool isValidMapping(const Mapping& mapping) {
    for (const auto& [id, folder] : mapping)
        if (!core::isUuid(id) || !chrome::isProfileFolder(folder)) return false;
    return true;
}

// Two profiles on one folder, or two ids that name one data directory on a disk that does not
// tell letter case apart (as macOS disks by default do not); `known` are ids whose data
// directories exist already.
bool sharesAPlace(const Mapping& mapping, const std::set<std::string>& known, std::set<std::string>& folders) {
    std::set<std::string> directories;
    for (const std::string& id : known)
        if (!mapping.contains(id)) directories.insert(core::lowerCaseAscii(id));
    for (const auto& [id, folder] : mapping) {
        folders.insert(folder);
        if (!directories.insert(core::lowerCaseAscii(id)).second) return true;
    }
    return folders.size() < mapping.size();
}

// The journal as read: its document and its steps, the first separation's first. A step is
// where its mapping and "Local State" are kept: the top level, or one entry of "additions".
struct Journal {
    bool exists = false;
    core::Json document = core::Json::object();

    std::size_t steps() const { return exists ? 1 + (additions() != nullptr ? additions()->size() : 0) : 0; }
    // `index` is below steps().
    const core::Json& step(std::size_t index) const { return index == 0 ? document : (*additions())[index - 1]; }
    core::Json stepMapping(std::size_t index) const { return core::objectMember(step(index), "mapping"); }
    // The decoded bytes, or none when they are missing or not Base64.
    std::optional<std::string> stepLocalState(std::size_t index) const {
        const std::optional<std::string> encoded = core::stringMember(step(index), "localState");
        if (!encoded) return std::nullopt;
        return core::decodeBase64(*encoded);
    }
    std::set<std::string> profiles() const {
        std::set<std::string> ids;
        for (std::size_t i = 0; i < steps(); ++i) {
            const core::Json mapping = stepMapping(i);
            for (const auto& [id, folder] : mapping.items()) ids.insert(id);
        }
        return ids;
    }
    // Replaces the step at `index` (appends one at steps()).
    void setStep(std::size_t index, const Mapping& mapping, const std::string& localState) {
        const core::Json step = {{"localState", core::encodeBase64(localState)}, {"mapping", mappingObject(mapping)}};
        if (index == 0) {
            document["localState"] = step["localState"];
            document["mapping"] = step["mapping"];
        } else {
            core::Json& list = document[kAdditions];
            if (!list.is_array()) list = core::Json::array();
            if (index - 1 < list.size()) list[index - 1] = step;
            else list.push_back(step);
        }
        exists = true;
    }

private:
    // The later steps, when the journal has a list of them.
    const core::Json* additions() const {
        const core::Json* list = core::member(document, kAdditions);
        return list != nullptr && list->is_array() ? list : nullptr;
    }
};

Journal readJournal(platform::Files& files, const core::Path& path) {
    Journal journal;
    if (!files.exists(path)) return journal;
    journal.exists = true;
    journal.document = core::readObject(files, path, kMaxJournalBytes);
    return journal;
}

enum class Kind { separation, addition };

// The state a migration step starts from, read and checked; with `write`, the destination root
// and the journal's step are made on the way, as the migration itself does.
struct Start {
    core::Path sourceRoot;
    core::Path destinationRoot;
    std::set<std::string> folders;
    core::Json initialObject;
    std::string reduced;
    // Every folder moved, and Chrome has run on the reduced "Local State" since: nothing more
    // to write.
    bool complete = false;
};

core::Path profileFolder(const Start& start, const std::string& folder) { return start.sourceRoot / folder; }
core::Path target(const Start& start, const std::string& id, const std::string& folder) {
    return start.destinationRoot / id / folder;
}

bool noneMoved(platform::Files& files, const Start& start, const Mapping& mapping) {
    for (const auto& [id, folder] : mapping)
        if (!files.exists(profileFolder(start, folder)) || files.exists(target(start, id, folder))) return false;
    return true;
}

bool allMoved(platform::Files& files, const Start& start, const Mapping& mapping) {
    for (const auto& [id, folder] : mapping)
        if (files.exists(profileFolder(start, folder)) || !files.exists(target(start, id, folder))) return false;
    return true;
}

// How many of `folders` the profile list of a "Local State" names; none when it does not parse.
std::size_t listed(const std::string& localState, const std::set<std::string>& folders) {
    core::Json cache;
    try {
        cache = core::objectMember(core::objectMember(core::object(core::parseJson(localState)), "profile"), "info_cache");
    } catch (const std::exception&) {
        return 0;
    }
    std::size_t count = 0;
    for (const std::string& folder : folders) count += cache.contains(folder);
    return count;
}

// The journal's step for `mapping`: its index, and whether it is recorded yet.
struct StepChoice {
    std::size_t index = 0;
    bool recorded = false;
};

StepChoice chooseStep(const Journal& journal, const Mapping& mapping, Kind kind) {
    if (!journal.exists) return {0, false};
    const core::Json wanted = mappingObject(mapping);
    if (kind == Kind::separation) {
        if (journal.stepMapping(0) != wanted) refuse();
        return {0, true};
    }
    const std::size_t last = journal.steps() - 1;
    if (journal.stepMapping(last) == wanted) return {last, true};
    std::set<std::string> known;
    for (const std::string& id : journal.profiles()) known.insert(core::lowerCaseAscii(id));
    for (const auto& [id, folder] : mapping)
        if (known.contains(core::lowerCaseAscii(id))) refuse();
    return {journal.steps(), false};
}

Start begin(platform::Files& files, const Mapping& mapping, const core::Path& source, const core::Path& destination,
            const core::Path& journalPath, bool write, Kind kind) {
    Start start;
    Journal journal = readJournal(files, journalPath);
    if (sharesAPlace(mapping, kind == Kind::addition ? journal.profiles() : std::set<std::string>{}, start.folders))
        refuse();

    start.sourceRoot = files.resolveSymlinks(source);
    start.destinationRoot = files.resolveSymlinks(destination);
    if (write) files.createDirectories(start.destinationRoot, kPrivateDirectory);

    const core::Path sharedLocalState = start.sourceRoot / chrome::kLocalState;
    const StepChoice step = chooseStep(journal, mapping, kind);
    std::string initial;
    bool fresh = !step.recorded;
    if (step.recorded) {
        std::optional<std::string> decoded = journal.stepLocalState(step.index);
        if (!decoded) refuse();
        initial = std::move(*decoded);
        const std::string current = files.read(sharedLocalState);
        const std::string reduced =
            core::serialize(splitLocalState(core::object(core::parseJson(initial)), start.folders, false));
        if (current != initial && current != reduced) {
            // Chrome ran on the shared data directory since the step began (after a failed move
            // it is reopened there). Nothing of the step took effect on the shared side yet
            // (no folder moved, or Chrome still lists every folder of the step): the step begins
            // again from what Chrome left, which holds all the initial one held. Every folder
            // moved and Chrome ran on the reduced file: it is done. Anything else needs a person.
            if (noneMoved(files, start, mapping) || listed(current, start.folders) == start.folders.size()) fresh = true;
            else if (allMoved(files, start, mapping) && listed(current, start.folders) == 0) start.complete = true;
            else refuse();
        }
    }
    if (fresh) {
        initial = files.read(sharedLocalState);
        if (!isValidMapping(mapping)) refuse();
        // The step is in the journal before its first change, so that every later run derives
        // each "Local State" from these bytes and never from a half-migrated state.
        if (write) {
            journal.setStep(step.index, mapping, initial);
            core::writeObject(files, journal.document, journalPath, kMaxJournalBytes);
        }
    }

    start.initialObject = core::object(core::parseJson(initial));
    start.reduced = core::serialize(splitLocalState(start.initialObject, start.folders, false));
    if (start.complete) return start;

    // Anything but the two states this migration writes means Chrome or someone else changed
    // the file after the journal was taken; going on would lose that change.
    const std::string current = files.read(sharedLocalState);
    if (current != initial && current != start.reduced) refuse();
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
    ProfilePlace place{profileFolder(start, folder), start.destinationRoot / id, target(start, id, folder)};
    if (files.resolveSymlinks(place.profileFolder) != place.profileFolder) refuse();
    if (files.resolveSymlinks(place.dataDirectory) != place.dataDirectory) refuse();
    if (write) files.createDirectories(place.dataDirectory, kPrivateDirectory);
    place.inSource = files.exists(place.profileFolder);
    if (place.inSource == files.exists(place.target)) refuse();
    return place;
}

void check(platform::Files& files, const Mapping& mapping, const core::Path& source, const core::Path& destination,
           const core::Path& journal, Kind kind) {
    const Start start = begin(files, mapping, source, destination, journal, false, kind);
    for (const auto& [id, folder] : mapping) place(files, start, id, folder, false);
}

void migrate(platform::Files& files, const Mapping& mapping, const core::Path& source, const core::Path& destination,
             const core::Path& journal, const std::function<bool()>& isStopped, Kind kind) {
    if (!isStopped()) refuse();
    const Start start = begin(files, mapping, source, destination, journal, true, kind);

    for (const auto& [id, folder] : mapping) {  // std::map: ascending id, byte by byte
        if (!isStopped()) refuse();
        const ProfilePlace where = place(files, start, id, folder, true);
        if (where.inSource) files.move(where.profileFolder, where.target);
        if (!start.complete)
            core::writeObject(files, splitLocalState(start.initialObject, {folder}, true),
                              where.dataDirectory / chrome::kLocalState);
    }

    if (!isStopped()) refuse();
    if (!start.complete) files.writeAtomically(start.sourceRoot / chrome::kLocalState, start.reduced, kLocalStateMode);
}

}  // namespace

void checkStores(platform::Files& files, const Mapping& mapping, const core::Path& source, const core::Path& destination,
                 const core::Path& journal) {
    check(files, mapping, source, destination, journal, Kind::separation);
}

void isolateStores(platform::Files& files, const Mapping& mapping, const core::Path& source, const core::Path& destination,
                   const core::Path& journal, const std::function<bool()>& isStopped) {
    migrate(files, mapping, source, destination, journal, isStopped, Kind::separation);
}

void checkAddedStores(platform::Files& files, const Mapping& mapping, const core::Path& source,
                      const core::Path& destination, const core::Path& journal) {
    check(files, mapping, source, destination, journal, Kind::addition);
}

void addStores(platform::Files& files, const Mapping& mapping, const core::Path& source, const core::Path& destination,
               const core::Path& journal, const std::function<bool()>& isStopped) {
    migrate(files, mapping, source, destination, journal, isStopped, Kind::addition);
}

std::set<std::string> journaledProfiles(platform::Files& files, const core::Path& journal) {
    return readJournal(files, journal).profiles();
}

std::map<std::string, std::string> lastJournalStep(platform::Files& files, const core::Path& path) {
    const Journal journal = readJournal(files, path);
    Mapping mapping;
    if (!journal.exists) return mapping;
    const core::Json last = journal.stepMapping(journal.steps() - 1);
    for (const auto& [id, folder] : last.items())
        if (folder.is_string()) mapping[id] = folder.get<std::string>();
    return mapping;
}

bool storesMoved(platform::Files& files, const Mapping& mapping, const core::Path& source, const core::Path& destination) {
    Start start;
    start.sourceRoot = files.resolveSymlinks(source);
    start.destinationRoot = files.resolveSymlinks(destination);
    for (const auto& [id, folder] : mapping) start.folders.insert(folder);
    return allMoved(files, start, mapping) && listed(files.read(start.sourceRoot / chrome::kLocalState), start.folders) == 0;
}

bool undoStores(platform::Files& files, const Mapping& mapping, const core::Path& source, const core::Path& destination,
                const core::Path& journalPath, const std::function<bool()>& isStopped) {
    Journal journal = readJournal(files, journalPath);
    if (!journal.exists) return false;
    const std::size_t last = journal.steps() - 1;
    if (journal.stepMapping(last) != mappingObject(mapping)) return false;
    const std::optional<std::string> initial = journal.stepLocalState(last);
    if (!initial) return false;

    Start start;
    start.sourceRoot = files.resolveSymlinks(source);
    start.destinationRoot = files.resolveSymlinks(destination);
    for (const auto& [id, folder] : mapping) start.folders.insert(folder);
    // The reduced file was written last: the move is complete but for its record.
    const std::string reduced =
        core::serialize(splitLocalState(core::object(core::parseJson(*initial)), start.folders, false));
    if (files.read(start.sourceRoot / chrome::kLocalState) == reduced) return false;

    for (const auto& [id, folder] : mapping) {
        if (!isStopped()) return false;
        const core::Path moved = target(start, id, folder);
        if (files.exists(profileFolder(start, folder)) || !files.exists(moved)) continue;
        try {
            files.move(moved, profileFolder(start, folder));
        } catch (const std::exception&) {
            // It stays separated, and so does the step.
        }
    }
    if (!noneMoved(files, start, mapping)) return false;

    if (last == 0) {
        files.remove(journalPath);
    } else {
        // The journal is written back as it was before the step.
        journal.document[kAdditions].erase(last - 1);
        if (journal.document[kAdditions].empty()) journal.document.erase(kAdditions);
        core::writeObject(files, journal.document, journalPath, kMaxJournalBytes);
    }
    return true;
}

}  // namespace vorrel::isolation
