#include "core/record.hpp"

#include "platform/crypto.hpp"
#include <cstdint>

namespace vorrel::core {

namespace {

// The keys of the record, each spelled once.
constexpr const char* kToken = "token";
constexpr const char* kAgentId = "agentId";
constexpr const char* kMapping = "mapping";
constexpr const char* kInstalled = "installed";
constexpr const char* kProfileFingerprints = "profileFingerprints";
constexpr const char* kRuleRevisions = "ruleRevisions";
constexpr const char* kOwnedCertificates = "ownedCertificates";
constexpr const char* kPreviousRules = "previousRules";
constexpr const char* kPreviousOriginRules = "previousOriginRules";
constexpr const char* kChromeAuthorizations = "chromeAuthorizations";
constexpr const char* kAuthorizationNeedsAttention = "authorizationNeedsAttention";
constexpr const char* kIsolationRequested = "isolationRequested";
constexpr const char* kIsolationVersion = "isolationVersion";
constexpr const char* kIsolationMoving = "isolationMoving";
constexpr const char* kProfileNames = "profileNames";
constexpr const char* kLaunchersPending = "launchersPending";
constexpr const char* kChromeRestartId = "chromeRestartId";
constexpr const char* kChromeRestartProfile = "chromeRestartProfile";
constexpr const char* kChromeRestartMode = "chromeRestartMode";
constexpr const char* kChromeRestartDirectories = "chromeRestartDirectories";
constexpr const char* kChromeQuitAsked = "chromeQuitAsked";

// A value of chromeRestartMode, not a key.
constexpr const char* kMigrationMode = "migration";

// The entry of an object member; none when either is missing or the member is no object.
const Json* entryOf(const Json& document, const char* key, const std::string& entry) {
    const Json* object = member(document, key);
    // The pointer leads into the document and holds only until that entry is changed or removed.
    // An entry whose value is null is still found.
    return object != nullptr ? member(*object, entry) : nullptr;
}

std::optional<std::string> stringEntry(const Json& document, const char* key, const std::string& entry) {
    const Json* object = member(document, key);
    return object != nullptr ? stringMember(*object, entry) : std::nullopt;
}

// The entry is the integer `expected` (not a string, not a float).
bool integerEntry(const Json& document, const char* key, const std::string& entry, std::int64_t expected) {
    const Json* object = member(document, key);
    return object != nullptr && isInteger(*object, entry, expected);
}

// The member as an object to change, made one when it is missing or of another type.
Json& objectToChange(Json& document, const char* key) {
    // A missing key is inserted here as null, which the next line turns into an object. The
    // document itself must be an object, which the Record constructors ensure.
    Json& value = document[key];
    if (!value.is_object()) value = Json::object();
    return value;
}

// The string entries of an object member.
std::map<std::string, std::string> stringEntries(const Json& document, const char* key) {
    std::map<std::string, std::string> entries;
    const Json* object = member(document, key);
    if (object == nullptr || !object->is_object()) return entries;
    for (const auto& [entry, value] : object->items())
        if (value.is_string()) entries.emplace(entry, value.get<std::string>());
    return entries;
}

// The strings of a list member; a list holding anything else is no list.
std::set<std::string> stringSet(const Json& document, const char* key) {
    std::set<std::string> strings;
    const Json* list = member(document, key);
    if (list == nullptr || !list->is_array()) return strings;
    for (const Json& entry : *list) {
        // One wrong entry discards the whole list: ["a", 1, "b"] gives an empty set, not "a" and
        // "b".
        if (!entry.is_string()) return {};
        strings.insert(entry.get<std::string>());
    }
    return strings;
}

Json stringList(const std::set<std::string>& strings) {
    Json list = Json::array();
    // A set is sorted and free of duplicates, so equal sets are written as equal bytes.
    for (const std::string& entry : strings) list.push_back(entry);
    return list;
}

}  // namespace

Json readObject(platform::Files& files, const Path& path, std::size_t limit) {
    return object(parseJson(files.read(path, limit)));
}

void writeObject(platform::Files& files, const Json& value, const Path& path, std::size_t limit) {
    // The record's text holds the token: it is made in one block and wiped once written, also
    // when it is refused or cannot be written.
    struct WipedText {
        std::string text;
        ~WipedText() { platform::crypto::wipe(text.data(), text.capacity()); }
    } written{serializeInOneBlock(value)};
    checkReadable(written.text, limit, path);
    files.createDirectories(path.parent_path(), 0700);
    files.writeAtomically(path, written.text, 0600);
}

// An empty object rather than the null of a default Json, on which erasing a member would throw.
Record::Record() : document_(Json::object()) {}

// A top-level list becomes an empty object, so document_ is an object from here on.
Record::Record(Json document) : document_(object(std::move(document))) {}

Record Record::read(platform::Files& files, const Path& path) { return Record(parseJson(files.read(path))); }

void Record::write(platform::Files& files, const Path& path) const { writeObject(files, document_, path); }

// Restart members and isolationMoving are not copied, so a restart or move recorded under the old
// pairing ends with it.
Record Record::forNewPairing(const Record& old, const std::string& token, const Json& agentId,
                             const std::map<std::string, std::string>& mapping, bool staysSeparated) {
    Json fresh = Json::object();
    fresh[kIsolationRequested] = true;
    fresh[kToken] = token;
    fresh[kAgentId] = agentId;
    // Set before the loop so that an empty mapping is still written as an object.
    fresh[kMapping] = Json::object();
    for (const auto& [id, folder] : mapping) fresh[kMapping][id] = folder;
    fresh[kInstalled] = Json::object();

    // Kept whatever their values, so that nothing the agent owns or must put back is forgotten.
    const std::pair<const char*, Json> kept[] = {
        {kOwnedCertificates, Json::array()},     {kPreviousRules, Json::object()},
        {kPreviousOriginRules, Json::object()},  {kChromeAuthorizations, Json::object()},
        {kAuthorizationNeedsAttention, Json::array()}, {kProfileFingerprints, Json::object()},
    };
    for (const auto& [key, initial] : kept) {
        const Json* value = member(old.document_, key);
        fresh[key] = value != nullptr ? *value : initial;
    }

    // Otherwise isolationVersion stays absent while isolationRequested is true, so the new record
    // asks for the separation afresh.
    if (staysSeparated && old.separated()) {
        fresh[kIsolationVersion] = 1;
        for (const char* key : {kProfileNames, kLaunchersPending})
            if (const Json* value = member(old.document_, key)) fresh[key] = *value;
        for (const char* key : {kInstalled, kRuleRevisions}) {
            Json carried = Json::object();
            // Only profiles of the new mapping keep their entries: with "a" and "b" installed
            // before and "a" and "c" mapped now, only "a" is carried over.
            for (const auto& [id, folder] : mapping)
                if (const Json* value = entryOf(old.document_, key, id)) carried[id] = *value;
            // installed is written even when empty, ruleRevisions only when something was carried.
            // The key is made a std::string because comparing two char pointers would compare
            // addresses.
            if (!carried.empty() || std::string(key) == kInstalled) fresh[key] = std::move(carried);
        }
    }
    return Record(std::move(fresh));
}

std::optional<std::string> Record::token() const { return stringMember(document_, kToken); }

std::vector<std::string> Record::mappedProfiles() const {
    std::vector<std::string> ids;
    const Json* mapping = member(document_, kMapping);
    // Lists the ids whatever their values, so folderOf may still have no folder for one of them.
    if (mapping != nullptr && mapping->is_object())
        for (const auto& [id, folder] : mapping->items()) ids.push_back(id);
    return ids;
}

bool Record::maps(const std::string& profileId) const { return entryOf(document_, kMapping, profileId) != nullptr; }

std::optional<std::string> Record::folderOf(const std::string& profileId) const {
    return stringEntry(document_, kMapping, profileId);
}

std::map<std::string, std::string> Record::folders() const { return stringEntries(document_, kMapping); }

std::optional<std::string> Record::installedCertificate(const std::string& profileId) const {
    return stringEntry(document_, kInstalled, profileId);
}

std::map<std::string, std::string> Record::profileFingerprints() const {
    return stringEntries(document_, kProfileFingerprints);
}

bool Record::rulesAtRevision(const std::string& profileId, int revision) const {
    // Asks for this exact revision: a missing entry, an older one and a newer one all answer
    // false.
    return integerEntry(document_, kRuleRevisions, profileId, revision);
}

void Record::setInstallation(const std::string& profileId, const std::string& certificateId,
                             const std::optional<std::string>& fingerprint, int revision) {
    objectToChange(document_, kInstalled)[profileId] = certificateId;
    Json& fingerprints = objectToChange(document_, kProfileFingerprints);
    // Without a fingerprint the earlier one is removed, or it would stay beside a certificate it
    // does not belong to.
    if (fingerprint) fingerprints[profileId] = *fingerprint;
    else fingerprints.erase(profileId);
    objectToChange(document_, kRuleRevisions)[profileId] = revision;
}

void Record::forgetInstallation(const std::string& profileId, const std::string& certificateId) {
    // Decided before anything is changed. If the profile has "c2" installed by now, forgetting
    // "c1" leaves its entries alone.
    const bool current = installedCertificate(profileId) == certificateId;
    Json& installed = objectToChange(document_, kInstalled);
    // Both references stay valid together because the members live in a std::map, where inserting
    // one does not move the others.
    Json& fingerprints = objectToChange(document_, kProfileFingerprints);
    if (current) {
        installed.erase(profileId);
        fingerprints.erase(profileId);
    }
}

std::set<std::string> Record::ownedCertificates() const { return stringSet(document_, kOwnedCertificates); }

void Record::setOwnedCertificates(const std::set<std::string>& fingerprints) {
    document_[kOwnedCertificates] = stringList(fingerprints);
}

void Record::disown(const std::string& fingerprint) {
    // Filters the raw list instead of using stringSet, which would drop everything over one entry
    // that is no string: ["a", 7, "b"] without "a" stays [7, "b"].
    Json kept = Json::array();
    const Json* list = member(document_, kOwnedCertificates);
    if (list != nullptr && list->is_array())
        for (const Json& entry : *list)
            if (!(entry.is_string() && entry.get_ref<const std::string&>() == fingerprint)) kept.push_back(entry);
    document_[kOwnedCertificates] = std::move(kept);
}

bool Record::hasPreviousRule(const std::string& folder) const {
    return entryOf(document_, kPreviousRules, folder) != nullptr;
}

Json Record::previousRule(const std::string& folder) const {
    const Json* rule = entryOf(document_, kPreviousRules, folder);
    // Null stands both for no entry and for a recorded null; hasPreviousRule tells them apart.
    return rule != nullptr ? *rule : Json(nullptr);
}

void Record::setPreviousRule(const std::string& folder, Json rule) {
    objectToChange(document_, kPreviousRules)[folder] = std::move(rule);
}

Json Record::previousOriginRules(const std::string& folder) const {
    const Json* rules = entryOf(document_, kPreviousOriginRules, folder);
    return rules != nullptr && rules->is_object() ? *rules : Json::object();
}

void Record::setPreviousOriginRules(const std::string& folder, Json rules) {
    objectToChange(document_, kPreviousOriginRules)[folder] = std::move(rules);
}

bool Record::chromeAuthorized(const std::string& fingerprint) const {
    return integerEntry(document_, kChromeAuthorizations, fingerprint, 1);
}

std::set<std::string> Record::needingAttention() const { return stringSet(document_, kAuthorizationNeedsAttention); }

void Record::setAuthorizations(const std::set<std::string>& granted, const std::set<std::string>& attention) {
    Json& authorizations = objectToChange(document_, kChromeAuthorizations);
    // Grants are added to those already recorded, whereas the attention list below is replaced as
    // a whole.
    for (const std::string& fingerprint : granted) authorizations[fingerprint] = 1;
    document_[kAuthorizationNeedsAttention] = stringList(attention);
}

bool Record::isolationRequested() const { return isTrue(document_, kIsolationRequested); }

void Record::requestIsolation() { document_[kIsolationRequested] = true; }

// Only the integer 1 counts; true, "1" or another version reads as not separated.
bool Record::separated() const { return isInteger(document_, kIsolationVersion, 1); }

bool Record::isolationMoving() const { return isTrue(document_, kIsolationMoving); }

void Record::setIsolationMoving() { document_[kIsolationMoving] = true; }

void Record::clearIsolationMoving() { document_.erase(kIsolationMoving); }

void Record::setSeparated() {
    document_[kIsolationVersion] = 1;
    // Cleared together with setting the version, so a single write records the end of the move.
    document_.erase(kIsolationMoving);
}

// Looks at presence alone, which tells names recorded as empty from names never recorded.
bool Record::hasProfileNames() const { return document_.contains(kProfileNames); }

std::map<std::string, std::string> Record::profileNames() const { return stringEntries(document_, kProfileNames); }

void Record::setProfileNames(const std::map<std::string, std::string>& names) {
    Json object = Json::object();
    for (const auto& [id, name] : names) object[id] = name;
    document_[kProfileNames] = std::move(object);
}

void Record::addProfileNames(const std::map<std::string, std::string>& names) {
    Json& object = objectToChange(document_, kProfileNames);
    for (const auto& [id, name] : names)
        if (!object.contains(id) || !object[id].is_string()) object[id] = name;
}

bool Record::launchersPending() const { return isTrue(document_, kLaunchersPending); }

void Record::setLaunchersPending(bool pending) {
    if (pending) document_[kLaunchersPending] = true;
    else document_.erase(kLaunchersPending);
}

// True for an id of any type, while restartId gives a value only for a string.
bool Record::restartRecorded() const { return document_.contains(kChromeRestartId); }

std::optional<std::string> Record::restartId() const { return stringMember(document_, kChromeRestartId); }

std::optional<std::string> Record::restartProfile() const { return stringMember(document_, kChromeRestartProfile); }

std::optional<std::string> Record::restartMode() const { return stringMember(document_, kChromeRestartMode); }

// With no mode recorded the empty optional equals no text, so the answer is false.
bool Record::migrationRestart() const { return restartMode() == kMigrationMode; }

void Record::setRestart(const std::string& restartId, const std::optional<std::string>& profileId) {
    document_[kChromeRestartId] = restartId;
    if (profileId) document_[kChromeRestartProfile] = *profileId;
}

std::vector<std::string> Record::restartDirectories() const {
    std::vector<std::string> directories;
    for (const Json& entry : listMember(document_, kChromeRestartDirectories))
        if (entry.is_string()) directories.push_back(entry.get<std::string>());
    return directories;
}

void Record::setRestartDirectories(const std::vector<std::string>& directories) {
    document_[kChromeRestartDirectories] = directories;
}

void Record::clearRestart() {
    document_.erase(kChromeRestartId);
    document_.erase(kChromeRestartProfile);
    document_.erase(kChromeRestartDirectories);
}

void Record::setMigrationRestart() { document_[kChromeRestartMode] = kMigrationMode; }

void Record::clearRestartMode() { document_.erase(kChromeRestartMode); }

std::vector<Record::AskedQuit> Record::askedQuits() const {
    std::vector<AskedQuit> quits;
    const Json* list = member(document_, kChromeQuitAsked);
    if (list == nullptr || !list->is_array()) return quits;
    for (const Json& entry : *list) {
        const Json* pid = entry.is_object() ? member(entry, "pid") : nullptr;
        if (pid == nullptr || !pid->is_number_integer()) continue;
        const auto value = pid->get<std::int64_t>();
        if (value <= 0 || value > INT32_MAX) continue;
        quits.push_back({static_cast<std::int32_t>(value), stringMember(entry, "directory"), stringMember(entry, "profile")});
    }
    return quits;
}

void Record::setAskedQuits(const std::vector<AskedQuit>& quits) {
    if (quits.empty()) {
        document_.erase(kChromeQuitAsked);
        return;
    }
    Json list = Json::array();
    for (const AskedQuit& quit : quits) {
        Json entry{{"pid", quit.pid}};
        if (quit.directory) entry["directory"] = *quit.directory;
        if (quit.profile) entry["profile"] = *quit.profile;
        list.push_back(std::move(entry));
    }
    document_[kChromeQuitAsked] = std::move(list);
}

const Record& LastRecord::parse(std::string bytes) {
    // The reference returned is to the one record held here, so a later call with other bytes
    // changes what it shows.
    if (bytes_ && *bytes_ == bytes) return record_;
    // Dropped before parsing: if the parse throws, no bytes vouch for the record and the next call
    // parses again.
    bytes_.reset();
    record_ = Record(parseJson(bytes));
    // Moved only now, since the parse above still reads them.
    bytes_ = std::move(bytes);
    return record_;
}

}  // namespace vorrel::core
