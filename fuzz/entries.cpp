/*
 * Feeds one arbitrary input to the agent's readers and writers and ends the process when a result
 * breaks a property. A check tells an expected refusal from a failure by exception type and, for
 * several readers, by wire code; an exception it does not name leaves the function uncaught. The
 * usual path is bytes to text view, to parsed value, to the reader under test, then comparisons
 * that include running the operation a second time. Checks that need the agent's services run over
 * a Machine, shared between inputs in two checks and fresh for each input in bundle.
 */
#include "entries.hpp"


#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <string_view>

#include "chrome/auto_select_rules.hpp"
#include "chrome/process_detection.hpp"
#include "core/base64.hpp"
#include "core/context.hpp"
#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/plist.hpp"
#include "isolation/local_state.hpp"
#include "keychain/import.hpp"
#include "keychain/partitions.hpp"
#include "panel/endpoints.hpp"
#include "panel/fake_client.hpp"
#include "panel/plan.hpp"
#include "platform/fake/fake_clock.hpp"
#include "platform/fake/fake_system.hpp"
#include "platform/fake/memory_keychain.hpp"
#include "platform/fake/recording_child_process.hpp"
#include "platform/fake/scripted_terminal.hpp"
#include "platform/posix/posix_files.hpp"
#include "sync/bookkeeping.hpp"

namespace vorrel::fuzzing {

namespace {

using core::Json;

// The view borrows the caller's buffer and keeps its length, so NUL bytes inside the input
// survive. It must not be used after the entry function returns.
std::string_view text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// A process of fakes: nothing here touches the disk or the network.
struct Machine {
    platform::posix::PosixFiles files;
    platform::fake::RecordingChildProcess children;
    platform::fake::FakeProcessTable processes;
    platform::fake::FakeRunningApplications applications;
    platform::fake::MemoryKeychain keychain;
    platform::fake::FakeCodeSigning codeSigning;
    platform::fake::ScriptedTerminal terminal;
    // Starts at zero instead of the host's time, so the starting time is the same in each run and
    // a failing input can be replayed.
    platform::fake::FakeClock clock{std::chrono::milliseconds(0)};
    panel::FakeClient panel;
    // Members are constructed in declaration order, so the context has to stay below the fakes it
    // is built from.
    core::Context context{platform::Services{files, children, processes, applications, keychain, codeSigning, terminal,
                                             clock},
                          panel, "/fuzz/home", "/fuzz/system", "/fuzz/bin/vorrel-certificates", "/fuzz/tmp", 501};
};

// Parsed, or none for bytes the agent refuses as JSON.
std::optional<Json> json(std::string_view bytes) {
    try {
        return core::parseJson(bytes);
    } catch (const Json::parse_error&) {
        // Only a parse error counts as a refusal. Another exception passes through to the caller
        // and ends the run as a failure.
        return std::nullopt;
    }
}

void roundTrip(const Json& value, const char* what) {
    const std::string once = core::serialize(value);
    const Json again = core::parseJson(once);
    if (again != value) broken(std::string(what) + ": the compact form does not read back as the same value");
    if (core::serialize(again) != once) broken(std::string(what) + ": the compact form is not deterministic");
}

// Anything but an object gives an empty set, so callers can pass a member of unknown shape. The
// set is sorted, which makes its first element the same for the same input.
std::set<std::string> keysOf(const Json& object) {
    std::set<std::string> keys;
    if (object.is_object())
        for (const auto& [key, value] : object.items()) keys.insert(key);
    return keys;
}

}  // namespace

// Aborts rather than throws, so a call made inside a try block cannot be caught by the handlers
// there and mistaken for a refusal.
void broken(const std::string& what) {
    std::fprintf(stderr, "fuzzing property broken: %s\n", what.c_str());
    std::abort();
}

// Uses the same input twice: as hex text for decodeHex, then as raw property-list bytes wrapped in
// hex for addingPartition. A refusal in the first half does not stop the second.
void partitions(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = text(data, size);
    try {
        const std::string bytes = keychain::decodeHex(input);
        std::string lower(input);
        // The comparison ignores the case of the input: "3C3F" decodes to two bytes that encode as
        // "3c3f", so the text is lowered before it is compared. The lambda takes unsigned char
        // because std::tolower is undefined for negative values.
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        if (keychain::encodeHex(bytes) != lower) broken("decodeHex: encoding the bytes again differs from the text");
    } catch (const core::AgentError& error) {
        if (error.wireCode() != "authorization_error") broken("decodeHex: unexpected code " + error.wireCode());
    }

    // The input's bytes as the property list inside a description.
    const std::string description = keychain::encodeHex(input);
    const std::string partition = "teamid:EQHXZ8M8AV";
    std::string added;
    try {
        // The description is well-formed hex by construction, so a refusal here comes from its
        // content or size. Two kinds are accepted: an authorization_error, and a PlistError for
        // bytes that do not read as a property list.
        added = keychain::addingPartition(description, partition);
    } catch (const core::AgentError& error) {
        if (error.wireCode() != "authorization_error") broken("addingPartition: unexpected code " + error.wireCode());
        return;
    } catch (const core::PlistError&) {
        return;
    }
    // Outside the try block on purpose: this text was produced by addingPartition, so failing to
    // decode or parse it is a finding, not a refusal.
    const Json root = core::parsePlist(keychain::decodeHex(added));
    const Json* list = core::member(root, "Partitions");
    if (list == nullptr || !list->is_array() || std::count(list->begin(), list->end(), Json(partition)) != 1)
        broken("addingPartition: the partition is not listed exactly once");
    // Adding it again changes nothing, unless the result is past what an edit accepts: a list
    // of 99 still takes the addition, one of 100 (or a description past the length limit) no
    // more.
    try {
        if (keychain::addingPartition(added, partition) != added) broken("addingPartition: adding it again changes the list");
    } catch (const core::AgentError&) {
        // Here list is the list after the first addition, so a second refusal is accepted only
        // when it has 100 entries or more, or when the text is longer than 65536 characters.
        if (list->size() <= 99 && added.size() <= 65536) broken("addingPartition: refused its own result");
    }
}

void processArguments(const std::uint8_t* data, std::size_t size) {
    // Shared by all inputs of the process. That works because the one area this function stores is
    // overwritten on each call, so nothing of the previous input is read.
    static Machine machine;
    const std::string area(text(data, size));
    const auto parsed = chrome::parseArgumentArea(area);
    machine.processes.areas[7] = area;
    const auto arguments = chrome::processArguments(machine.context, 7);
    // Compares two optionals, so both refusing the area is agreement, and one refusing while the
    // other answers is a break.
    if (arguments != parsed) broken("processArguments differs from parseArgumentArea on the same area");
    if (!arguments) return;
    if (arguments->empty()) broken("parseArgumentArea: an empty argument list");
    for (const std::string& argument : *arguments)
        if (argument.empty() || argument.find('\0') != std::string::npos) broken("parseArgumentArea: an empty or split argument");
    const auto directory = chrome::dataDirectory(machine.context, *arguments);
    if (!directory) broken("dataDirectory: none for a non-empty list");
    // The root directory "/" is the one path that may end in a slash, hence the size test: "/"
    // passes, "/a/" and "a" do not.
    if (directory->empty() || directory->front() != '/' || (directory->size() > 1 && directory->back() == '/'))
        broken("dataDirectory: not an absolute path without a trailing slash: " + *directory);
}

// The reader of answers that carry secrets refuses and reads every text as parseJson does.
void sameAsWipingReader(std::string_view bytes, const std::optional<Json>& value) {
    std::optional<core::WipingJson> wiping;
    try {
        wiping = core::parseWipingJson(bytes);
    } catch (const Json::parse_error&) {
    }
    // On a parse error wiping stays empty, so this line compares acceptance alone. The contents
    // are compared next as text, since the two readers return different types.
    if (wiping.has_value() != value.has_value()) broken("parseWipingJson: accepts otherwise than parseJson");
    if (value && std::string_view(wiping->dump()) != core::serialize(*value))
        broken("parseWipingJson: reads another value than parseJson");
}

void record(const std::uint8_t* data, std::size_t size) {
    const auto value = json(text(data, size));
    // Runs before the early return so that inputs parseJson refuses are compared as well.
    sameAsWipingReader(text(data, size), value);
    if (!value) return;
    if (!value->is_object() && !value->is_array()) broken("parseJson: a top level that is neither object nor list");
    const Json config = core::object(*value);
    // The lenient readers never fail, whatever the shape.
    const auto token = core::stringMember(config, "token");
    const Json mapping = core::objectMember(config, "mapping");
    const Json owned = core::listMember(config, "ownedCertificates");
    if (!mapping.is_object() || !owned.is_array()) broken("a lenient reader answered another type");
    // The pointer is dereferenced without a null check: a token was answered, so the member has to
    // exist.
    if (token && !core::member(config, "token")->is_string()) broken("stringMember answered for a non-string");
    // The answers of these two calls are dropped; what is tested is that they return without
    // throwing for a member of whatever type.
    core::isTrue(config, "isolationRequested");
    core::isInteger(config, "isolationVersion", 1);
    // Takes the whole value rather than config, so a top-level list is round-tripped too.
    roundTrip(*value, "record");
}

void localState(const std::uint8_t* data, std::size_t size) {
    const auto value = json(text(data, size));
    if (!value) return;
    const Json input = core::object(*value);
    std::set<std::string> folders = {"Profile 1"};
    const std::set<std::string> cached = keysOf(core::objectMember(core::objectMember(input, "profile"), "info_cache"));
    // Adding the smallest cached folder name ensures that a non-empty cache has at least one
    // folder in the chosen set. With Default, Profile 1 and Profile 2 cached, the set is Default
    // and Profile 1: keep true may retain those two, keep false only Profile 2.
    if (!cached.empty()) folders.insert(*cached.begin());

    for (const bool keep : {true, false}) {
        const Json split = isolation::splitLocalState(input, folders, keep);
        const Json profile = core::objectMember(split, "profile");
        const Json* cache = core::member(profile, "info_cache");
        if (cache == nullptr || !cache->is_object()) broken("splitLocalState: no info_cache object");
        const std::set<std::string> kept = keysOf(*cache);
        // One test serves both directions: with keep true a retained folder must be in the set,
        // with keep false it must be outside it.
        for (const std::string& folder : kept)
            if (folders.contains(folder) != keep) broken("splitLocalState: kept the wrong folder " + folder);
        for (const char* name : {"last_active_profiles", "profiles_order"}) {
            const Json* list = core::member(profile, name);
            if (list == nullptr || !list->is_array()) broken(std::string("splitLocalState: no list ") + name);
            for (const Json& entry : *list)
                if (!entry.is_string() || !kept.contains(entry.get<std::string>()))
                    broken(std::string("splitLocalState: ") + name + " names a folder it does not keep");
        }
        // A missing last_used is accepted; only one naming a folder that was not retained is a
        // break.
        if (const auto last = core::stringMember(profile, "last_used"); last && !kept.contains(*last))
            broken("splitLocalState: last_used names a folder it does not keep");
        for (const auto& [key, member] : input.items())
            if (key != "profile" && (core::member(split, key) == nullptr || *core::member(split, key) != member))
                broken("splitLocalState: changed the member " + key);
        // Splitting the result again with the same folders and direction must find nothing left to
        // remove or repair.
        if (isolation::splitLocalState(split, folders, keep) != split) broken("splitLocalState: not idempotent");
        roundTrip(split, "splitLocalState");
    }
}

void preferences(const std::uint8_t* data, std::size_t size) {
    static Machine machine;
    const auto value = json(text(data, size));
    if (!value) return;
    const Json input = core::object(*value);
    const Json written = chrome::preferences(machine.context, input, "ANA UNO", "Vorrel Test Issuer");
    const Json rules = core::objectMember(
        core::objectMember(core::objectMember(core::objectMember(written, "profile"), "content_settings"), "exceptions"),
        "auto_select_certificate");
    // One filter object carries both SUBJECT and ISSUER. The comparison below is exact, so an
    // older filter left beside it, or an additional key, fails the check.
    const Json expected = {{"filters", Json::array({{{"SUBJECT", {{"CN", "ANA UNO"}}}, {"ISSUER", {{"CN", "Vorrel Test Issuer"}}}}})}};
    for (const std::string& pattern : machine.context.originRules)
        if (core::objectMember(core::objectMember(rules, pattern), "setting") != expected)
            broken("preferences: the rule for " + pattern + " is not the agent's");
    // Members other than "profile" must come through unchanged. What else happens inside "profile"
    // is not compared here.
    for (const auto& [key, member] : input.items())
        if (key != "profile" && (core::member(written, key) == nullptr || *core::member(written, key) != member))
            broken("preferences: changed the member " + key);
    if (chrome::preferences(machine.context, written, "ANA UNO", "Vorrel Test Issuer") != written)
        broken("preferences: writing the rules again changes the document");
    roundTrip(written, "preferences");
}

void plan(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = text(data, size);
    // Without a NUL this is npos, so the whole input is the plan and the record is an empty
    // object. With one, text after it that does not parse becomes a null value passed through
    // core::object, so a bad record does not stop the plan from being tested.
    const std::size_t split = input.find('\0');
    const auto planValue = json(input.substr(0, split));
    if (!planValue) return;
    const Json config =
        split == std::string_view::npos ? Json::object() : core::object(json(input.substr(split + 1)).value_or(Json()));

    std::optional<panel::Plan> read;
    try {
        read = panel::Plan::read(*planValue);
    } catch (const core::AgentError& error) {
        // Only a plan of too many entries is refused.
        if (error.code() != core::ErrorCode::connectionError) throw;
        return;
    }
    // Every entry of a list is kept, whatever its shape.
    const auto listSize = [&](const char* key) {
        // A missing member or one that is not a list counts as zero entries, which is what the
        // plan must then hold.
        const Json* list = core::member(*planValue, key);
        return list != nullptr && list->is_array() ? list->size() : 0;
    };
    if (read->assignments.size() != listSize("assignments") || read->releases.size() != listSize("releases"))
        broken("the plan's lists lost or gained entries");
    const std::vector<panel::Assignment>& assignments = read->assignments;

    // The record's own certificate list stands in for the keychain's contents. Passing
    // std::nullopt below means the keychain was not consulted, which differs from passing an empty
    // set.
    std::set<std::string> present;
    for (const Json& entry : core::listMember(config, "ownedCertificates"))
        if (entry.is_string()) present.insert(entry.get<std::string>());
    const core::Record record(config);
    const std::vector<panel::Assignment> withoutKeychain = sync::pendingAssignments(assignments, record, std::nullopt);
    const std::vector<panel::Assignment> withKeychain = sync::pendingAssignments(assignments, record, present);

    // Pending assignments are the plan's own, in its order; consulting the keychain only adds.
    auto isSubsequence = [](const std::vector<panel::Assignment>& part, const std::vector<panel::Assignment>& whole) {
        // The position only moves forward, so order matters: [a, c] is found in [a, b, c], while
        // [c, a] is not.
        std::size_t at = 0;
        for (const panel::Assignment& entry : part) {
            while (at < whole.size() && whole[at] != entry) ++at;
            if (at == whole.size()) return false;
            // Steps past the match so that one entry of whole cannot account for two equal entries
            // of part.
            ++at;
        }
        return true;
    };
    if (!isSubsequence(withKeychain, assignments)) broken("pendingAssignments: not the plan's entries in order");
    if (!isSubsequence(withoutKeychain, withKeychain)) broken("pendingAssignments: the keychain removed work");
    // What is not pending is installed under the current rule revision.
    const Json installed = core::objectMember(config, "installed");
    const Json revisions = core::objectMember(config, "ruleRevisions");
    for (const panel::Assignment& assignment : assignments) {
        // Uses the result without the keychain, because the checks below look only at what the
        // record says is installed.
        if (std::find(withoutKeychain.begin(), withoutKeychain.end(), assignment) != withoutKeychain.end()) continue;
        const std::string profile = assignment.profileId.value_or("");
        if (core::stringMember(installed, profile) != assignment.certificateId ||
            !core::isInteger(revisions, profile, core::kRuleRevision))
            broken("pendingAssignments: left out an assignment that is not installed");
    }
}

void bundle(const std::uint8_t* data, std::size_t size) {
    // The check at the end expects an empty keychain, so an identity left by an earlier input
    // would be blamed on this one.
    Machine machine;  // a keychain of its own for every input
    const std::string encoded = core::encodeBase64(std::string_view(reinterpret_cast<const char*>(data), size));
    // The input travels as base64 because raw bytes do not fit in a JSON string. The fingerprint
    // is too short to be a certificate's digest, so even a readable file with the right pass
    // phrase must end in a refusal.
    const Json value = {{"fingerprint", "0000"}, {"password", "frase-1"}, {"p12", encoded}};
    try {
        keychain::importIdentity(machine.context, panel::Bundle::parse(core::serialize(value)));
        broken("importIdentity: accepted a file whose certificate is not the bundle's");
    } catch (const core::AgentError& error) {
        if (error.wireCode() != "certificate_error" && error.wireCode() != "keychain_error")
            broken("importIdentity: unexpected code " + error.wireCode());
    }
    std::vector<platform::IdentityRef> left;
    machine.keychain.copyIdentities(left);
    if (!left.empty()) broken("importIdentity: a refused file left an identity in the keychain");
}

void plist(const std::uint8_t* data, std::size_t size) {
    Json value;
    try {
        value = core::parsePlist(text(data, size));
    } catch (const core::PlistError&) {
        return;
    }
    // What a launcher's check reads of it.
    core::stringMember(value, "CFBundleIdentifier");
    std::string xml;
    try {
        xml = core::plistXml(value);
    } catch (const core::PlistError&) {
        return;  // null or a negative number: no property-list form
    }
    // Not guarded, because the writer's own output has to be readable. The two XML texts are
    // compared instead of the two values, so the property checked is that the form is stable after
    // one pass.
    const Json again = core::parsePlist(xml);
    if (core::plistXml(again) != xml) broken("plist: the XML form does not read back to itself");
}

// Built once, on the first call. The names must stay equal to the target folders that the seed
// writer uses, or a target loses its seeds.
const std::vector<Target>& targets() {
    static const std::vector<Target> kTargets = {
        {"partitions", partitions}, {"process_arguments", processArguments},
        {"record", record},         {"local_state", localState},
        {"preferences", preferences}, {"plan", plan},
        {"bundle", bundle},         {"plist", plist},
    };
    return kTargets;
}

}  // namespace vorrel::fuzzing
