/*
 * Runs five groups of expectations on built-in data against the functions it is handed, and checks
 * the data directory of a real process in a separate command. A group writes its PASS line only
 * after its last expectation has held; the first one to fail throws, so the lines already written
 * tell how far the check came. Groups 1 to 4 work on values built in the code, and groups 3 and 4
 * share one pair of sample preferences. Group 5 builds small profile stores in a temporary folder,
 * which is removed before the result is reported.
 */
#include "diagnostics/self_test.hpp"

#include <charconv>
#include <cstdint>
#include <initializer_list>
#include <limits>

#include "core/errors.hpp"
#include "core/plist.hpp"
#include "core/record.hpp"
#include "core/uuid.hpp"
#include "diagnostics/checked_functions.hpp"

namespace vorrel::diagnostics {

namespace {

using core::Json;

// The tests compare these lines word for word, so a change here needs the same change there.
const char* const kPartitionsLine =
    "PASS: preauthorization preserves existing partitions; adds no duplicate permission; excludes unowned keys; "
    "blocked background attempts require an interactive retry.";
const char* const kMappingLine =
    "PASS: nine numbered profiles mapped without prompts; order independent; ambiguous and unrelated names left for "
    "manual selection; exact names reserved first.";
const char* const kRulesLine =
    "PASS: both exact Clave hosts use the assigned identity; already-installed profiles migrate once; partial "
    "migration and certificate renewal remain pending correctly.";
const char* const kPreservedLine =
    "PASS: isolated profile rules; unrelated preferences preserved; certificate retirement limited to updated "
    "profiles and owned certificates. No keychain or portal test performed.";
const char* const kIsolationLine =
    "PASS: isolated profile stores preserve settings and names, leave unrelated profiles intact, recover repeated "
    "migration and block writes while Chrome is running; process matching uses the exact data directory.";
const char* const kProcessRootLine = "PASS: exact Chrome process root identified";

// An origin of another host in the gateways' form; its rule must survive untouched.
const char* const kUnrelatedOrigin = "https://example.org:443,*";

// Each failed expectation gives the same error code; which one failed shows only from the PASS
// lines written before it.
void expect(bool holds) {
    if (!holds) throw core::failure(core::ErrorCode::selfTest);
}

void pass(const core::Context& context, const char* line) { context.os.terminal.writeLine(line); }

// The value at a path of object members; none as soon as a step is missing or not an object.
const Json* at(const Json& value, std::initializer_list<std::string> path) {
    const Json* current = &value;
    for (const auto& key : path) {
        current = core::member(*current, key);
        if (current == nullptr) return nullptr;
    }
    // The result is a pointer, not a copy: it may be used only as long as the value passed in
    // lives. An empty path gives that value itself.
    return current;
}

// A list of plan assignments as the plan reads them.
std::vector<panel::Assignment> assignmentsOf(const Json& list) {
    // The bare list is wrapped in an object so that the samples go through the plan's own reader.
    return panel::Plan::read(Json{{"assignments", list}}).assignments;
}

bool holdsString(const Json* value, const std::string& expected) {
    return value != nullptr && value->is_string() && value->get<std::string>() == expected;
}

// Without such rules the result is an empty object, so a caller's next look-up finds nothing and
// its expectation fails, instead of a null pointer being followed.
Json autoSelectRules(const Json& preferences) {
    const Json* rules = at(preferences, {"profile", "content_settings", "exceptions", "auto_select_certificate"});
    return rules != nullptr ? core::object(*rules) : Json::object();
}

void partitionsAndPreauthorization(const core::Context& context, const CheckedFunctions& f) {
    const Json list = {{"Partitions", Json::array({"cdhash:existing", "apple-tool:"})}, {"other", "keep"}};
    const std::string description = keychain::encodeHex(core::plistXml(list));
    // Adding the same partition twice shows that the second call changes nothing: teamid:test must
    // stand once, behind the two entries that were there before.
    const std::string twice = f.addingPartition(f.addingPartition(description, "teamid:test"), "teamid:test");
    const Json decoded = core::parsePlist(keychain::decodeHex(twice));
    expect(decoded.is_object());
    const Json* partitions = core::member(decoded, "Partitions");
    expect(partitions != nullptr && *partitions == Json::array({"cdhash:existing", "apple-tool:", "teamid:test"}));
    expect(holdsString(core::member(decoded, "other"), "keep"));

    // The text 00 is valid hex for a single zero byte, which is no property list, so the function
    // has to throw. Returning anything at all leaves refused false.
    bool refused = false;
    try {
        f.addingPartition("00", "teamid:test");
    } catch (const core::AgentError& error) {
        // Any other exception counts as the refusal, but one that carries the check's own code is
        // passed on as a failure.
        if (error.code() == core::ErrorCode::selfTest) throw;
        refused = true;
    } catch (const std::exception&) {
        refused = true;
    }
    expect(refused);

    const Json identities = Json::array({Json{{"fingerprint", "owned"}}, Json{{"fingerprint", "foreign"}},
                                         Json{{"fingerprint", "done"}}, Json{{"fingerprint", "blocked"}}});
    const core::Record config(Json{{"ownedCertificates", Json::array({"owned", "done", "blocked"})},
                                   {"chromeAuthorizations", {{"done", 1}}},
                                   {"authorizationNeedsAttention", Json::array({"blocked"})}});
    // In the background only "owned" remains: "foreign" is not among the owned certificates,
    // "done" already has an authorization, and "blocked" waits for attention.
    expect(f.authorizationTargets(assignmentsOf(identities), config, false) == std::vector<std::string>{"owned"});
    // An interactive run takes "blocked" in again. The lists are compared in order, so "blocked"
    // must come before "owned" although the plan names "owned" first.
    expect(f.authorizationTargets(assignmentsOf(identities), config, true) ==
           std::vector<std::string>{"blocked", "owned"});
    pass(context, kPartitionsLine);
}

void profileMapping(const core::Context& context, const CheckedFunctions& f) {
    using Remote = std::vector<chrome::PanelProfile>;
    using Local = std::vector<chrome::ChromeProfile>;
    using Mapping = std::map<std::string, std::string>;

    Remote numbered;
    Local numberedLocal;
    Mapping numberedExpected;
    for (int n = 1; n <= 9; ++n) {
        numbered.push_back({"remote-" + std::to_string(n), "Perfil " + std::to_string(n)});
        numberedExpected["remote-" + std::to_string(n)] = "folder-" + std::to_string(n);
    }
    // The local list runs from 9 down to 1, so a mapping by position would tie remote-1 to
    // folder-9 and fail. The two extra profiles must stay out of the result.
    for (int n = 9; n >= 1; --n) numberedLocal.push_back({"folder-" + std::to_string(n), std::to_string(n)});
    numberedLocal.push_back({"extra", "Persona 1"});
    numberedLocal.push_back({"extra2", "SEPE"});

    struct Case {
        Remote remote;
        Local local;
        Mapping expected;
    };
    // The small cases after the numbered one: "1" and "01" both fit number 1, so neither is tied;
    // "Persona 1" does not count as number 1; two remote profiles that want the same folder both
    // go without. In the fifth case "s" takes folder "a" by its exact name "1", which leaves
    // nothing for "r". The last one shows that letter case does not matter.
    const std::vector<Case> cases = {
        {numbered, numberedLocal, numberedExpected},
        {{{"r", "Perfil 1"}}, {{"a", "1"}, {"b", "01"}}, {}},
        {{{"r", "Perfil 1"}}, {{"a", "Persona 1"}}, {}},
        {{{"r", "Perfil 1"}, {"s", "Profile 1"}}, {{"a", "1"}}, {}},
        {{{"r", "Perfil 1"}, {"s", "1"}}, {{"a", "1"}}, {{"s", "a"}}},
        {{{"r", "Trabajo"}}, {{"a", "TRABAJO"}}, {{"r", "a"}}},
    };
    for (const auto& c : cases) expect(f.automaticProfileMapping(c.remote, c.local) == c.expected);
    pass(context, kMappingLine);
}

// The same starting preferences after rules were set for subject A and for subject B.
struct Preferences {
    Json a;
    Json b;
};

Preferences samplePreferences(const core::Context& context, const CheckedFunctions& f) {
    Json original = {{"unrelated", "keep"}};
    original["profile"]["name"] = "Example";
    original["profile"]["content_settings"]["exceptions"]["auto_select_certificate"][kUnrelatedOrigin] = {{"setting", 1}};
    // The function takes its Json by value, so the second call starts from the untouched original
    // and not from the result of the first.
    return {f.preferences(context, original, "A", "Issuer"), f.preferences(context, original, "B", "Issuer")};
}

void rulesAndBookkeeping(const core::Context& context, const CheckedFunctions& f, const Preferences& sample) {
    // Checked before the loop, which would otherwise pass without testing anything if the list of
    // origins were empty.
    expect(context.originRules.size() == 2);
    const Json rules = autoSelectRules(sample.a);
    for (const auto& origin : context.originRules) {
        const Json* filters = at(rules, {origin, "setting", "filters"});
        // Exactly one filter for each origin: a second one beside the right one would fail too.
        expect(filters != nullptr && filters->is_array() && filters->size() == 1 && (*filters)[0].is_object());
        expect(holdsString(at((*filters)[0], {"SUBJECT", "CN"}), "A"));
        expect(holdsString(at((*filters)[0], {"ISSUER", "CN"}), "Issuer"));
    }

    const Json x = Json::array({Json{{"profile_id", "p1"}, {"certificate_id", "c1"}},
                                Json{{"profile_id", "p2"}, {"certificate_id", "c2"}}});
    Json withFingerprints = x;
    withFingerprints[0]["fingerprint"] = "present";
    // The names say which fingerprint the set "present" below contains: p1's is in it, p2's is
    // not.
    withFingerprints[1]["fingerprint"] = "missing";
    const Json installed = {{"p1", "c1"}, {"p2", "c2"}};
    const Json unrevised = {{"installed", installed}};
    const Json revised = {{"installed", installed}, {"ruleRevisions", {{"p1", context.ruleRevision}, {"p2", context.ruleRevision}}}};
    const Json partlyRevised = {{"installed", installed}, {"ruleRevisions", {{"p1", context.ruleRevision}}}};
    const Json renewed = Json::array({Json{{"profile_id", "p1"}, {"certificate_id", "new"}}});
    const std::set<std::string> present = {"present"};

    auto pending = [&](const Json& assignments, const Json& config, const std::optional<std::set<std::string>>& seen) {
        return f.pendingAssignments(assignmentsOf(assignments), core::Record(config), seen);
    };
    // True when the list begins with p2, the profile that still has work to do in the cases that
    // use this.
    auto firstProfile = [](const std::vector<panel::Assignment>& result) {
        return !result.empty() && result[0].profileId == "p2";
    };

    // Both certificates are recorded as installed, yet both profiles are pending because no rule
    // revision is recorded for them.
    expect(pending(x, unrevised, std::nullopt).size() == 2);
    expect(pending(x, revised, std::nullopt).empty());
    // p1 has the current revision and p2 has none, so p2 must come first.
    expect(firstProfile(pending(x, partlyRevised, std::nullopt)));
    // The record holds c1 for p1 while the plan now asks for "new", so the profile is pending
    // although its rules are current.
    expect(pending(renewed, revised, std::nullopt).size() == 1);
    // Given the fingerprints that were found, p2 is pending again because its own is not among
    // them. With std::nullopt, as above, presence is not judged at all.
    const std::vector<panel::Assignment> missing = pending(withFingerprints, revised, present);
    expect(missing.size() == 1 && firstProfile(missing));
    // An empty set is not the same as std::nullopt: it says that no certificate was found, so both
    // profiles are pending.
    expect(pending(withFingerprints, revised, std::set<std::string>{}).size() == 2);
    pass(context, kRulesLine);
}

void preservedPreferencesAndRetirement(const core::Context& context, const CheckedFunctions& f, const Preferences& sample) {
    expect(holdsString(core::member(sample.a, "unrelated"), "keep"));
    expect(holdsString(at(sample.a, {"profile", "name"}), "Example"));
    // Equal text would mean that the subject has no effect on the rules.
    expect(core::serialize(sample.a) != core::serialize(sample.b));
    const Json rules = autoSelectRules(sample.a);
    const Json* unrelated = core::member(rules, kUnrelatedOrigin);
    expect(unrelated != nullptr && *unrelated == Json{{"setting", 1}});

    struct Case {
        std::set<std::string> owned;
        std::map<std::string, std::string> old;
        std::set<std::string> changing;
        std::set<std::string> desired;
        std::set<std::string> expected;
    };
    // In the first case p1 gives up old-A, which is owned and used by no other profile, so it is
    // retired; old-B stays because p2 does not change. In the second, p2 still uses "shared", so
    // nothing is retired. In the third, the old certificate is not owned and must be left alone.
    const std::vector<Case> cases = {
        {{"old-A", "old-B"}, {{"p1", "old-A"}, {"p2", "old-B"}}, {"p1"}, {"new-A"}, {"old-A"}},
        {{"shared"}, {{"p1", "shared"}, {"p2", "shared"}}, {"p1"}, {"new-A"}, {}},
        {{}, {{"p1", "not-owned"}}, {"p1"}, {"new-A"}, {}},
    };
    for (const auto& c : cases) expect(f.retirementCandidates(c.owned, c.old, c.changing, c.desired) == c.expected);
    pass(context, kPreservedLine);
}

// True when the call fails with exactly `code`; a success or any other refusal of the agent is a
// failed expectation. Other failures (files, JSON) pass on unchanged.
template <typename Call>
void expectRefusal(core::ErrorCode code, Call&& call) {
    try {
        call();
    } catch (const core::AgentError& error) {
        expect(error.code() == code);
        return;
    }
    // Reached only when the call returned normally. It stands outside the try block so that its
    // own error cannot be caught above and taken for the refusal.
    expect(false);
}

// A missing or malformed cache counts as no profiles, so the comparison at the caller fails rather
// than the look-up.
std::set<std::string> cachedProfiles(const Json& localState) {
    std::set<std::string> folders;
    const Json* cache = at(localState, {"profile", "info_cache"});
    if (cache != nullptr && cache->is_object())
        for (const auto& entry : cache->items()) folders.insert(entry.key());
    return folders;
}

void isolatedStores(core::Context& context, const CheckedFunctions& f, const core::Path& folder) {
    platform::Files& files = context.files();
    const core::Path source = folder / "Chrome";
    const core::Path destination = folder / "Separated";
    const core::Path journal = folder / "journal.json";
    const std::string id1 = core::newUuid();
    const std::string id2 = core::newUuid();
    // The ids are random, so the order of this map changes from run to run; the expectations below
    // do not depend on which profile comes first. "Default" is left out on purpose, as the profile
    // that must stay where it is.
    const std::map<std::string, std::string> mapping = {{id1, "Profile 1"}, {id2, "Profile 2"}};

    files.createDirectories(source, 0700);
    // Each Preferences file holds the name of its own folder, so a copy that ended up in the wrong
    // store is noticed.
    for (const char* profile : {"Profile 1", "Profile 2", "Default"})
        core::writeObject(files, Json{{"unchanged", profile}}, source / profile / "Preferences");
    Json localState = Json::object();
    localState["os_crypt"]["synthetic"] = "keep";
    localState["profile"]["info_cache"]["Profile 1"]["name"] = "1";
    localState["profile"]["info_cache"]["Profile 2"]["name"] = "2";
    localState["profile"]["info_cache"]["Default"]["name"] = "Personal";
    localState["profile"]["last_used"] = "Profile 1";
    localState["profile"]["last_active_profiles"] = Json::array({"Profile 1", "Profile 2", "Default"});
    core::writeObject(files, localState, source / "Local State");

    // The last argument answers whether the migration may go on. With false from the start, it has
    // to refuse.
    expectRefusal(core::ErrorCode::migrationError, [&] { f.isolateStores(files, mapping, source, destination, journal, [] { return false; }); });

    // The callback answers true on calls 1 and 2 and false from call 3 on, which stops the
    // migration halfway.
    int calls = 0;
    expectRefusal(core::ErrorCode::migrationError, [&] {
        f.isolateStores(files, mapping, source, destination, journal, [&calls] { return ++calls < 3; });
    });
    // One entry in the destination shows that the work had begun and was not finished, the state
    // the next call has to recover from.
    expect(files.isDirectory(destination) && files.list(destination).size() == 1);

    // The first call completes the interrupted migration; the second repeats a finished one and
    // must succeed without spoiling the result checked below.
    f.isolateStores(files, mapping, source, destination, journal, [] { return true; });
    f.isolateStores(files, mapping, source, destination, journal, [] { return true; });

    // The migrated profiles are gone from the source's cache, and the unmapped one is still listed
    // there.
    expect(cachedProfiles(core::readObject(files, source / "Local State")) == std::set<std::string>{"Default"});
    expect(files.exists(source / "Default" / "Preferences"));
    for (const auto& [id, profile] : mapping) {
        // Each id gets a store of its own: Local State lies directly under the id, and the profile
        // keeps its old folder name one level below.
        const Json separated = core::readObject(files, destination / id / "Local State");
        expect(cachedProfiles(separated) == std::set<std::string>{profile});
        expect(holdsString(at(separated, {"os_crypt", "synthetic"}), "keep"));
        const Json preferences = core::readObject(files, destination / id / profile / "Preferences");
        expect(holdsString(core::member(preferences, "unchanged"), profile));
    }

    // The directory may be joined to the switch or follow as an argument of its own; in both forms
    // the space belongs to the path. No arguments give no directory.
    expect(f.dataDirectory(context, {"Chrome", "--user-data-dir=/tmp/profile one"}) == "/tmp/profile one");
    expect(f.dataDirectory(context, {"Chrome", "--user-data-dir", "/tmp/profile two"}) == "/tmp/profile two");
    expect(!f.dataDirectory(context, {}));

    // A restart recorded for another separated profile must be refused before Chrome or the
    // panel is touched.
    core::OperationScope scope(context);
    chrome::useProfile(scope, id2);
    core::Record config(Json{{"isolationVersion", 1}, {"chromeRestartId", "synthetic"}, {"chromeRestartProfile", id1}});
    bool refused = false;
    try {
        f.reopenChrome(context, config, "self-test");
    } catch (const core::AgentError& error) {
        // Only reopenError counts. Another code, another exception or a normal return leaves
        // refused false and fails the expectation that follows.
        refused = error.code() == core::ErrorCode::reopenError;
    } catch (const std::exception&) {
    }
    expect(refused);
}

// The digits of a signed 32-bit decimal number, with an optional sign and nothing else.
std::optional<std::int32_t> parseProcessId(const std::string& text) {
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    // A sign with nothing behind it is refused here, as is empty text.
    if (digits.empty()) return std::nullopt;
    for (char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t magnitude = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    // A number too large for 64 bits passes the digit test above but is reported as an error by
    // from_chars.
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    // The negative side reaches one further: 2147483648 is refused with a plus sign or none and
    // accepted with a minus.
    const std::uint64_t limit = negative ? std::uint64_t{1} << 31 : (std::uint64_t{1} << 31) - 1;
    if (magnitude > limit) return std::nullopt;
    // The sign is applied in 64 bits, where 2147483648 still fits, and the value is narrowed only
    // afterwards.
    const std::int64_t value = negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
    return static_cast<std::int32_t>(value);
}

}  // namespace

// The order of the calls is the order of the PASS lines. The sample is made after the second
// group, so an exception while making it comes after two lines.
void selfTest(const core::Context& context, const CheckedFunctions& functions) {
    partitionsAndPreauthorization(context, functions);
    profileMapping(context, functions);
    const Preferences sample = samplePreferences(context, functions);
    rulesAndBookkeeping(context, functions, sample);
    preservedPreferencesAndRetirement(context, functions, sample);
}

void isolationSelfTest(core::Context& context, const CheckedFunctions& functions) {
    const core::Path folder = context.temporaryDirectory / ("vorrel-isolation-test-" + core::newUuid());
    // The folder goes on success and on every failure; a failure to remove it must not hide the
    // outcome of the check.
    auto removeFolder = [&] {
        try {
            context.files().removeAll(folder);
        } catch (const std::exception&) {
        }
    };
    try {
        isolatedStores(context, functions, folder);
    } catch (...) {
        // The folder is removed before the exception goes on to the caller, whatever its type.
        removeFolder();
        throw;
    }
    // Removal comes before the PASS line, so the line is the last thing a successful check does.
    removeFolder();
    pass(context, kIsolationLine);
}

void selfTest(const core::Context& context) { selfTest(context, CheckedFunctions{}); }

void isolationSelfTest(core::Context& context) { isolationSelfTest(context, CheckedFunctions{}); }

// Each step is checked before the next one uses its result, so malformed text never leads to a
// look-up. The directories are compared as plain text: a trailing slash is enough to make them
// differ.
void processRootTest(const core::Context& context, const std::string& pid, const std::string& expectedDirectory) {
    const auto processId = parseProcessId(pid);
    expect(processId.has_value());
    const auto arguments = chrome::processArguments(context, *processId);
    expect(arguments.has_value());
    const auto directory = chrome::dataDirectory(context, *arguments);
    expect(directory.has_value() && *directory == expectedDirectory);
    pass(context, kProcessRootLine);
}

}  // namespace vorrel::diagnostics
