#pragma once
// The agent's JSON files (the configuration record and the migration journal), the record as a
// typed value, and what one synchronization pass keeps of the documents it reads more than once.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "platform/files.hpp"

namespace vorrel::core {

// The revision of the rule layout the agent writes today (both gateway patterns), recorded per
// profile in "ruleRevisions"; installations recorded under another revision are pending.
inline constexpr int kRuleRevision = 2;

// The file's top-level object; a top-level list reads as an empty object. A file of more than
// `limit` bytes is refused. Fails with the file error or the parser's error.
Json readObject(platform::Files& files, const Path& path, std::size_t limit = platform::kMaxFileBytes);

// Compact, sorted keys, atomic, mode 600 from the first byte; missing directories are created
// with mode 700. What readObject with the same `limit` would refuse is never written: it fails
// with FileError before anything changes. Fails with the file or serialisation error.
void writeObject(platform::Files& files, const Json& object, const Path& path, std::size_t limit = platform::kMaxFileBytes);

// The configuration record: the agent's lasting state, one JSON object in "config.json".
//
// Every key is read here and nowhere else, each by one rule. A missing key and a key whose value
// has another type read alike, as no value: an empty map or set, no string, false. Within a map,
// an entry of another type is no entry, except where a reader says that the keys count whatever
// their values. A list holding anything but strings is no list: a set it stands for is empty
// (for "ownedCertificates", counting nothing as owned can only keep certificates, never delete
// one). Writers change only the keys and entries they name; everything else in the document,
// keys this agent does not know included, is written back as it was read.
class Record {
public:
    // The empty record.
    Record();
    // The record a document holds; a top-level value other than an object is the empty record.
    explicit Record(Json document);

    // readObject and writeObject for the record.
    static Record read(platform::Files& files, const Path& path);
    void write(platform::Files& files, const Path& path) const;

    // The document as it will be written.
    const Json& document() const { return document_; }
    bool operator==(const Record& other) const { return document_ == other.document_; }

    // A new pairing's record. Of the old one it keeps the agent's ownership and the rules that
    // stood before (whatever their values); with `staysSeparated`, also the separation and, for
    // the profiles `mapping` keeps, their installed state.
    static Record forNewPairing(const Record& old, const std::string& token, const Json& agentId,
                                const std::map<std::string, std::string>& mapping, bool staysSeparated);

    // "token": the bearer token of every panel request.
    std::optional<std::string> token() const;

    // "mapping": panel profile id → Chrome profile folder.
    // Every panel profile id, whatever its value, ascending by code point (the document's
    // objects are ordered by their keys' bytes).
    std::vector<std::string> mappedProfiles() const;
    // The id has an entry, whatever its value.
    bool maps(const std::string& profileId) const;
    std::optional<std::string> folderOf(const std::string& profileId) const;
    // The entries whose values are strings.
    std::map<std::string, std::string> folders() const;

    // "installed", "profileFingerprints" and "ruleRevisions": what the last installation of each
    // profile left. They are set together, and the first two removed together.
    std::optional<std::string> installedCertificate(const std::string& profileId) const;
    std::map<std::string, std::string> profileFingerprints() const;
    bool rulesAtRevision(const std::string& profileId, int revision) const;
    // The fingerprint is removed when there is none.
    void setInstallation(const std::string& profileId, const std::string& certificateId,
                         const std::optional<std::string>& fingerprint, int revision);
    // Removes the profile's installation when it is that of `certificateId`; the maps are written
    // as maps either way.
    void forgetInstallation(const std::string& profileId, const std::string& certificateId);

    // "ownedCertificates": the fingerprints of the certificates the agent imported itself.
    std::set<std::string> ownedCertificates() const;
    void setOwnedCertificates(const std::set<std::string>& fingerprints);
    // Takes the fingerprint out of the list, leaving every other entry as it is.
    void disown(const std::string& fingerprint);

    // "previousRules" (folder → the rule for the first gateway pattern) and "previousOriginRules"
    // (folder → pattern → rule): the rules that stood before the agent's first change, null for
    // none. An entry, once recorded, is never replaced.
    bool hasPreviousRule(const std::string& folder) const;
    // The recorded rule; null when there is none.
    Json previousRule(const std::string& folder) const;
    void setPreviousRule(const std::string& folder, Json rule);
    // The folder's rules per pattern; an empty object when none are recorded.
    Json previousOriginRules(const std::string& folder) const;
    void setPreviousOriginRules(const std::string& folder, Json rules);

    // "chromeAuthorizations" (fingerprint → 1 once Chrome's access to the key is granted and
    // verified) and "authorizationNeedsAttention" (keys only interactive runs retry).
    bool chromeAuthorized(const std::string& fingerprint) const;
    std::set<std::string> needingAttention() const;
    // Marks `granted` authorized, leaving every other entry as it is, and replaces the list of
    // keys needing attention.
    void setAuthorizations(const std::set<std::string>& granted, const std::set<std::string>& attention);

    // "isolationRequested", "isolationVersion" and "isolationMoving": the separation of the
    // profiles into data directories of their own, wanted, done (version 1), under way.
    bool isolationRequested() const;
    void requestIsolation();
    bool separated() const;
    bool isolationMoving() const;
    void setIsolationMoving();
    void clearIsolationMoving();
    // Version 1, no longer moving.
    void setSeparated();

    // "profileNames": the display name of each separated profile, taken once.
    bool hasProfileNames() const;
    std::map<std::string, std::string> profileNames() const;
    void setProfileNames(const std::map<std::string, std::string>& names);
    // Adds the names of profiles that have none yet; the others keep theirs.
    void addProfileNames(const std::map<std::string, std::string>& names);

    // "launchersPending": launchers an earlier finish could not make.
    bool launchersPending() const;
    void setLaunchersPending(bool pending);

    // The Chrome restart agreed with the panel: "chromeRestartId", "chromeRestartProfile" (the
    // one separated profile whose Chrome was quit) and "chromeRestartMode" ("migration" while a
    // separation waits for Chrome to close).
    // A restart is recorded while the id is there, whatever its value; it can be finished only
    // with a string id.
    bool restartRecorded() const;
    std::optional<std::string> restartId() const;
    std::optional<std::string> restartProfile() const;
    std::optional<std::string> restartMode() const;
    bool migrationRestart() const;
    void setRestart(const std::string& restartId, const std::optional<std::string>& profileId);
    // "chromeRestartDirectories": the data directory of every Chrome instance the restart quit,
    // so that each can come back on its own; set with the restart and gone with it.
    std::vector<std::string> restartDirectories() const;
    void setRestartDirectories(const std::vector<std::string>& directories);
    // Removes the id, the profile and the directories; the mode stays.
    void clearRestart();
    void setMigrationRestart();
    void clearRestartMode();

    // "chromeQuitAsked": the Chrome instances a restart asked to quit that had not gone when it
    // gave up, each {"pid": …, "directory": …, "profile": …} (the last two when known). Whenever
    // one has gone, the agent reopens it on its data directory with its last session. An entry
    // without an integer pid is no entry.
    struct AskedQuit {
        std::int32_t pid = 0;
        std::optional<std::string> directory;
        std::optional<std::string> profile;
        bool operator==(const AskedQuit&) const = default;
    };
    std::vector<AskedQuit> askedQuits() const;
    // Removes the key when `quits` is empty.
    void setAskedQuits(const std::vector<AskedQuit>& quits);

private:
    Json document_;
};

// The last record read from one source, with its bytes: the same bytes again give the same
// value without parsing them again; any other bytes are parsed and replace it. Every read still
// gets all of the bytes and compares them. Fails with the file or parser's error and then holds
// nothing.
class LastRecord {
public:
    const Record& parse(std::string bytes);
    const Record& read(platform::Files& files, const Path& path) { return parse(files.read(path)); }

private:
    std::optional<std::string> bytes_;
    Record record_;
};

// What one synchronization pass reads again and again, owned by the pass and gone with it: the
// record (before every profile and in each preauthorization) and the fingerprints of the
// keychain's certificates (listed once per profile).
struct PassReads {
    LastRecord record;
    // Certificate DER bytes → fingerprint. Ordered by their bytes: two certificates differ
    // within their first few dozen bytes (the serial number), so a lookup compares little,
    // where hashing would read every byte.
    std::map<std::string, std::string, std::less<>> fingerprints;
};

}  // namespace vorrel::core
