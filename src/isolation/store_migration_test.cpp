#include "isolation/store_migration.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "core/base64.hpp"
#include "core/errors.hpp"
#include "core/record.hpp"
#include "isolation/local_state.hpp"
#include "testing/failures.hpp"
#include "platform/fake/faulty_files.hpp"
#include "platform/posix/posix_files.hpp"
#include "testing/temp_dir.hpp"

namespace vorrel::isolation {
namespace {

namespace fs = std::filesystem;
using core::Json;
using platform::Path;
using platform::fake::FaultyFiles;
using testing::readFile;
using testing::writeFile;

// The leading digits 1, 2 and 3 fix the order in which std::map yields these ids, and so the order
// of the moves: tests that stop at the third question count on kIdA being done and kIdB not. kIdA
// also needs its capital letters, because lowerCase(kIdA) has to be a different string.
const std::string kIdA = "1B0D6A52-7C1E-4F7A-9D1C-0A1B2C3D4E5F";
const std::string kIdB = "2c7e9f10-3a4b-4c5d-8e6f-708192a3b4c5";
const std::string kIdC = "3F9A8B7C-6D5E-4F3A-8B2C-1D0E9F8A7B6C";
using Mapping = std::map<std::string, std::string>;

std::string lowerCase(std::string text) {
    // std::tolower is undefined for negative values other than EOF, so each char passes through
    // unsigned char first.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}
const Mapping kTwo = {{kIdA, "Profile 1"}, {kIdB, "Profile 2"}};
const Mapping kThree = {{kIdA, "Profile 1"}, {kIdB, "Profile 2"}, {kIdC, "Profile 3"}};

// Every entry under a root: regular files with their bytes, directories and links marked,
// each with its mode, so that two trees can be compared whole.
using Tree = std::map<std::string, std::string>;

Tree treeOf(const Path& root) {
    Tree tree;
    // A root that does not exist gives an empty tree; the iterator below would throw on it.
    if (!fs::exists(fs::symlink_status(root))) return tree;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string name = fs::relative(it->path(), root).string();
        const std::string mode = " mode " + std::to_string(testing::modeOf(it->path()));
        // Links are tested first because is_directory() follows them: a link to a directory would
        // otherwise be recorded as a directory.
        if (it->is_symlink()) tree[name] = "link to " + fs::read_symlink(it->path()).string();
        else if (it->is_directory()) tree[name] = "directory" + mode;
        else tree[name] = readFile(it->path()) + mode;
    }
    return tree;
}

// The same bytes in a form that a lenient decoder accepts: the last character before the
// padding carries bits that canonical Base64 leaves zero.
std::string withStrayBits(std::string text) {
    // Needs a text that ends in "==", which SetUp arranges through the length of initialBytes. The
    // single byte left over fills two characters, the second with two data bits and four zero
    // bits, so setting its lowest bit gives a different character without touching the data. A
    // final "}" encodes as "fQ=="; Q has index 16, 16 | 1 is 17, and the result is "fR==".
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const std::size_t last = text.find_last_not_of('=');
    text[last] = alphabet[alphabet.find(text[last]) | 1];
    return text;
}

// A shared Chrome data directory as Chromium writes it, with three more profiles, an
// unmapped guest profile and the default one.
class Migration : public ::testing::Test {
protected:
    // The looping tests also call this by hand between their rounds, so it has to build the whole
    // source again from an empty directory.
    void SetUp() override {
        Json localState = core::parseJson(readFile(testing::fixtures() / "chromium-156" / "Local State"));
        auto& profile = localState["profile"];
        profile["info_cache"]["Profile 1"] = {{"name", "Trabajo"}, {"active_time", 1797900000.25}};
        profile["info_cache"]["Profile 2"] = {{"name", "Casa"}};
        profile["info_cache"]["Profile 3"] = {{"name", "Juzgado"}};
        // The last used profile is one that kTwo moves away, so the shared state has to name
        // another afterwards; the first test expects "Default".
        profile["last_used"] = "Profile 2";
        profile["last_active_profiles"] = {"Profile 2", "Profile 1"};
        profile["profiles_order"] = {"Default", "Profile 1", "Profile 2", "Profile 3"};
        // Chrome's own layout and spacing, not the agent's compact form.
        initialBytes = localState.dump(3);
        // A length that needs Base64 padding, so that a journal with stray padding bits can be made.
        while (initialBytes.size() % 3 != 1) initialBytes += "\n";
        writeFile(source / "Local State", initialBytes);
        const std::string chromiumPreferences = readFile(testing::fixtures() / "chromium-156" / "Default" / "Preferences");
        // The folder name is part of both files, so contents that ended up under another profile's
        // name would be noticed.
        for (const std::string folder : {"Default", "Profile 1", "Profile 2", "Profile 3", "Guest Profile"}) {
            writeFile(source / folder / "Preferences", chromiumPreferences + "\n" + folder);
            writeFile(source / folder / "History" / "data", "history of " + folder);
        }
    }

    // `through` puts another file layer, such as FaultyFiles, between the migration and the disk;
    // null means the plain one.
    void run(const Mapping& mapping, const std::function<bool()>& isStopped, platform::Files* through = nullptr) {
        isolateStores(through ? *through : files, mapping, source, destination, journal, isStopped);
    }
    // Gives "none" when the migration completes, so that a missing refusal shows up as a readable
    // mismatch. Only core::AgentError is caught; an exception of another kind leaves this method
    // and fails the test.
    std::string refusal(const Mapping& mapping, const std::function<bool()>& isStopped = [] { return true; }) {
        try {
            run(mapping, isStopped);
            return "none";
        } catch (const core::AgentError& error) {
            return error.wireCode();
        }
    }
    // The callback holds `calls` by reference: the counter has to outlive it, and a test that runs
    // twice sets it back to zero in between.
    std::function<bool()> countingYes(int& calls) {
        return [&calls] {
            ++calls;
            return true;
        };
    }
    // Takes the same steps as the migration, splitLocalState and then core::serialize, starting
    // from the same bytes, so results can be compared byte for byte. Which members the split keeps
    // is checked separately in the first test.
    std::string reducedBytes(const Mapping& mapping) const {
        std::set<std::string> folders;
        for (const auto& [id, folder] : mapping) folders.insert(folder);
        return core::serialize(splitLocalState(core::parseJson(initialBytes), folders, false));
    }
    Tree tree() const { return treeOf(dir.path()); }

    // Each profile folder's Preferences is in exactly one place and unchanged, and the shared
    // Local State is one of the two versions the migration may leave.
    void expectNothingLost(const Mapping& mapping, const std::string& context) {
        for (const std::string folder : {"Default", "Profile 1", "Profile 2", "Profile 3", "Guest Profile"}) {
            std::vector<Path> places;
            if (fs::exists(source / folder)) places.push_back(source / folder);
            // The source and the data directory of each mapped id are searched, so a folder that
            // was copied but not removed counts twice and a lost one not at all.
            for (const auto& [id, mapped] : mapping)
                if (fs::exists(destination / id / folder)) places.push_back(destination / id / folder);
            // Has to come before places[0] is read, which does not exist for a lost folder. A
            // failing ASSERT_EQ leaves only this method; the calling test goes on.
            ASSERT_EQ(places.size(), 1u) << folder << " " << context;
            EXPECT_EQ(readFile(places[0] / "Preferences"),
                      readFile(testing::fixtures() / "chromium-156" / "Default" / "Preferences") + "\n" + folder)
                << context;
            EXPECT_EQ(readFile(places[0] / "History" / "data"), "history of " + folder) << context;
        }
        const std::string shared = readFile(source / "Local State");
        EXPECT_TRUE(shared == initialBytes || shared == reducedBytes(mapping)) << context;
    }

    // Declared first because the paths below are built from it, and members are initialised in
    // declaration order. "Support" does not exist at the start, so the migration has to make the
    // parent of its destination too.
    testing::TempDir dir;
    Path source = dir.path() / "Chrome";
    Path destination = dir.path() / "Support" / "Chrome Profiles";
    Path journal = dir.path() / "Support" / "profile-migration-backup.json";
    std::string initialBytes;
    platform::posix::PosixFiles files;
};

TEST_F(Migration, MovesMappedProfilesIntoDataDirectoriesOfTheirOwn) {
    const Json initial = core::parseJson(initialBytes);
    int calls = 0;
    run(kTwo, countingYes(calls));
    // One question at the start, one before each of the two profiles and one before the shared
    // Local State is written: 4 in all.
    EXPECT_EQ(calls, 2 + 2);

    const Json shared = core::parseJson(readFile(source / "Local State"));
    EXPECT_EQ(readFile(source / "Local State"), reducedBytes(kTwo));
    // Profiles 1 and 2 are gone from the shared list, while the unmapped "Profile 3" stays
    // although its folder was never touched.
    EXPECT_EQ(shared["profile"]["info_cache"],
              (Json{{"Default", initial["profile"]["info_cache"]["Default"]}, {"Profile 3", initial["profile"]["info_cache"]["Profile 3"]}}));
    EXPECT_EQ(shared["profile"]["last_used"], "Default");
    EXPECT_EQ(shared["profile"]["profiles_order"], Json::array({"Default", "Profile 3"}));
    EXPECT_EQ(testing::modeOf(source / "Local State"), 0600u);

    for (const auto& [id, folder] : kTwo) {
        EXPECT_FALSE(fs::exists(source / folder));
        const Json own = core::parseJson(readFile(destination / id / "Local State"));
        EXPECT_EQ(own, splitLocalState(initial, {folder}, true));
        EXPECT_EQ(own["profile"]["info_cache"], (Json{{folder, initial["profile"]["info_cache"][folder]}}));
        EXPECT_EQ(own["profile"]["last_used"], folder);
        EXPECT_EQ(testing::modeOf(destination / id), 0700u);
        EXPECT_EQ(testing::modeOf(destination / id / "Local State"), 0600u);
        // Top-level members other than "profile" are not divided between the states: the shared
        // one and each profile's own carry them all unchanged.
        for (const Json* state : {&shared, &own}) {
            for (const auto& [key, value] : initial.items()) {
                if (key != "profile") {
                    EXPECT_EQ((*state)[key], value) << key;
                }
            }
        }
    }
    EXPECT_EQ(testing::modeOf(destination), 0700u);
    expectNothingLost(kTwo, "complete");

    const Json recorded = core::parseJson(readFile(journal));
    EXPECT_EQ(recorded.size(), 2u);
    EXPECT_EQ(recorded["mapping"], (Json{{kIdA, "Profile 1"}, {kIdB, "Profile 2"}}));
    EXPECT_EQ(testing::modeOf(journal), 0600u);
    // The journal keeps the exact original bytes, spacing included, even though the shared file is
    // reduced by now; a later run derives its states from them.
    EXPECT_EQ(recorded["localState"], core::encodeBase64(initialBytes));

    // Repeating a complete migration changes nothing on disk.
    const Tree done = tree();
    calls = 0;
    // The second run takes the initial bytes from the journal, accepts the shared file because it
    // equals the reduced state, finds each folder at its target and so moves nothing. It still
    // writes the Local State files again, with the same bytes.
    run(kTwo, countingYes(calls));
    EXPECT_EQ(calls, 2 + 2);
    EXPECT_EQ(tree(), done);
}

TEST_F(Migration, AnEmptyMappingOnlyRecordsTheJournalAndRewritesTheSharedStateReduced) {
    int calls = 0;
    run({}, countingYes(calls));
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(core::parseJson(readFile(journal))["mapping"], Json::object());
    // Even with no folder to take out the file changes, because the indented original is written
    // back in the serialised form.
    EXPECT_EQ(readFile(source / "Local State"), reducedBytes({}));
    expectNothingLost({}, "empty");
}

TEST_F(Migration, AnInterruptedMigrationResumesFromItsJournal) {
    int calls = 0;
    // Calls 1 and 2 say yes, which covers the start and kIdA; call 3, asked before kIdB, says no.
    EXPECT_EQ(refusal(kTwo, [&calls] { return ++calls < 3; }), "migration_error");
    EXPECT_EQ(calls, 3);
    EXPECT_TRUE(fs::exists(destination / kIdA / "Profile 1" / "Preferences"));
    EXPECT_TRUE(fs::exists(destination / kIdA / "Local State"));
    EXPECT_TRUE(fs::exists(source / "Profile 2"));
    // The question comes before place(), so not even an empty data directory is made for the
    // profile that was refused.
    EXPECT_FALSE(fs::exists(destination / kIdB));
    EXPECT_EQ(readFile(source / "Local State"), initialBytes);
    EXPECT_TRUE(fs::exists(journal));
    expectNothingLost(kTwo, "interrupted");

    calls = 0;
    // kIdA is now found at its target and is not moved again; kIdB goes through in full. The
    // questions are the same as in a first run, since each mapped id is asked about whether or not
    // its folder still has to move.
    run(kTwo, countingYes(calls));
    EXPECT_EQ(calls, 2 + 2);
    EXPECT_TRUE(fs::exists(destination / kIdA / "Profile 1" / "Preferences"));
    EXPECT_TRUE(fs::exists(destination / kIdB / "Profile 2" / "Preferences"));
    EXPECT_EQ(readFile(source / "Local State"), reducedBytes(kTwo));
    expectNothingLost(kTwo, "resumed");

    const Tree resumed = tree();
    run(kTwo, [] { return true; });
    EXPECT_EQ(tree(), resumed);
}

// Chrome ran on the shared data directory after a move stopped (it is reopened there after a
// failed move) and rewrote its Local State. While that file still lists every profile of the
// move, or no folder has moved yet, the move begins again from it and loses nothing Chrome
// wrote; once every folder has moved and Chrome ran on the reduced file, nothing is left to do.
TEST_F(Migration, ALocalStateChromeRewroteAfterAStopIsTakenAsItIs) {
    const auto chromeRewrites = [this](const std::function<void(Json&)>& change) {
        Json state = core::parseJson(readFile(source / "Local State"));
        state["user_experience_metrics"]["stability"]["exited_cleanly"] = true;
        if (change) change(state);
        writeFile(source / "Local State", core::serialize(state));
        return core::serialize(state);
    };
    struct Case {
        const char* what;
        int stopAfter;  // isStopped answers yes this often, then no
        std::function<void(Json&)> change;
    };
    const std::vector<Case> cases = {
        {"before any move", 1, nullptr},
        {"after the first of two moves", 2, nullptr},
        {"after the first of two moves, the moved profile's entry changed", 2,
         [](Json& state) { state["profile"]["info_cache"]["Profile 1"]["active_time"] = 1797999999.5; }},
    };
    for (const auto& c : cases) {
        TearDown();
        for (const auto& entry : fs::directory_iterator(dir.path())) fs::remove_all(entry.path());
        SetUp();
        EXPECT_EQ(refusal(kTwo, [&, calls = 0]() mutable { return ++calls <= c.stopAfter; }), "migration_error") << c.what;
        const std::string rewritten = chromeRewrites(c.change);

        checkStores(files, kTwo, source, destination, journal);
        run(kTwo, [] { return true; });
        std::set<std::string> moved = {"Profile 1", "Profile 2"};
        EXPECT_EQ(readFile(source / "Local State"), core::serialize(splitLocalState(core::parseJson(rewritten), moved, false)))
            << c.what;
        EXPECT_EQ(core::readObject(files, destination / kIdA / "Local State"),
                  splitLocalState(core::parseJson(rewritten), {"Profile 1"}, true))
            << c.what;
        const Json recorded = core::readObject(files, journal);
        EXPECT_EQ(core::decodeBase64(recorded["localState"].get<std::string>()), rewritten) << c.what << ": the journal begins again";
        expectNothingLost(kTwo, c.what);
    }

    // Done, then Chrome ran on the reduced Local State and on each profile's own: nothing is
    // written over what Chrome wrote.
    const std::string reduced =
        chromeRewrites([](Json& state) { state["profile"]["info_cache"]["Default"]["active_time"] = 1798000000.5; });
    writeFile(destination / kIdA / "Local State", "{\"written\":\"by Chrome\"}");
    const Tree done = tree();
    checkStores(files, kTwo, source, destination, journal);
    run(kTwo, [] { return true; });
    const Tree after = tree();
    for (const auto& [name, content] : after) EXPECT_EQ(content, done.contains(name) ? done.at(name) : "(absent)") << name;
    EXPECT_EQ(after.size(), done.size());
    EXPECT_EQ(readFile(source / "Local State"), reduced);
}

// A profile added to a separated Mac moves by a step of its own appended to the journal (one
// written before additions existed reads as its first step); a failed step undone leaves the
// journal as it was.
TEST_F(Migration, AnAddedProfileMovesByAJournalStepOfItsOwn) {
    run(kTwo, [] { return true; });
    const std::string firstJournal = readFile(journal);
    const std::string sharedAfterFirst = readFile(source / "Local State");
    EXPECT_EQ(journaledProfiles(files, journal), (std::set<std::string>{kIdA, kIdB}));
    const Mapping added = {{kIdC, "Profile 3"}};

    // Stopped after the move: undone, the folder is back and the journal is the first one again.
    EXPECT_THROW(addStores(files, added, source, destination, journal, [calls = 0]() mutable { return ++calls < 3; }),
                 core::AgentError);
    EXPECT_TRUE(fs::exists(destination / kIdC / "Profile 3"));
    EXPECT_NE(readFile(journal), firstJournal);
    EXPECT_TRUE(undoStores(files, added, source, destination, journal, [] { return true; }));
    EXPECT_TRUE(fs::exists(source / "Profile 3" / "Preferences"));
    EXPECT_FALSE(fs::exists(destination / kIdC / "Profile 3"));
    EXPECT_EQ(readFile(journal), firstJournal);
    EXPECT_EQ(readFile(source / "Local State"), sharedAfterFirst);

    checkAddedStores(files, added, source, destination, journal);
    addStores(files, added, source, destination, journal, [] { return true; });
    const Json recorded = core::readObject(files, journal);
    EXPECT_EQ(recorded["mapping"], (Json{{kIdA, "Profile 1"}, {kIdB, "Profile 2"}}));
    ASSERT_EQ(recorded["additions"].size(), 1u);
    EXPECT_EQ(recorded["additions"][0]["mapping"], (Json{{kIdC, "Profile 3"}}));
    EXPECT_EQ(core::decodeBase64(recorded["additions"][0]["localState"].get<std::string>()), sharedAfterFirst);
    EXPECT_EQ(journaledProfiles(files, journal), (std::set<std::string>{kIdA, kIdB, kIdC}));
    EXPECT_EQ(lastJournalStep(files, journal), added);
    EXPECT_TRUE(storesMoved(files, added, source, destination));
    const Json own = core::readObject(files, destination / kIdC / "Local State");
    EXPECT_EQ(own["profile"]["info_cache"], (Json{{"Profile 3", {{"name", "Juzgado"}}}}));
    const Json shared = core::parseJson(readFile(source / "Local State"));
    EXPECT_FALSE(shared["profile"]["info_cache"].contains("Profile 3"));
    EXPECT_TRUE(shared["profile"]["info_cache"].contains("Default"));
    expectNothingLost(kThree, "added");

    // Resumed as it is; the first profiles are never moved again.
    const Tree done = tree();
    addStores(files, added, source, destination, journal, [] { return true; });
    EXPECT_EQ(tree(), done);
    for (const Mapping& refused : {Mapping{{kIdA, "Default"}}, Mapping{{lowerCase(kIdA), "Default"}}})
        EXPECT_EQ(testing::failureCode([&] { checkAddedStores(files, refused, source, destination, journal); }), "migration_error")
            << refused.begin()->first;
    EXPECT_EQ(tree(), done);
}

TEST_F(Migration, StopsBeforeTheLastWriteWhenChromeStarts) {
    int calls = 0;
    // With two profiles the fourth question is the one just before the shared Local State is
    // written, so both folders have moved but the file still lists them. That state is allowed, as
    // the journal lets the next run finish.
    EXPECT_EQ(refusal(kTwo, [&calls] { return ++calls < 4; }), "migration_error");
    EXPECT_EQ(calls, 4);
    EXPECT_FALSE(fs::exists(source / "Profile 1"));
    EXPECT_FALSE(fs::exists(source / "Profile 2"));
    EXPECT_EQ(readFile(source / "Local State"), initialBytes);
    expectNothingLost(kTwo, "before last write");
}

// Each refusal leaves every entry that existed untouched, and adds exactly the entries named.
TEST_F(Migration, RefusalsOverwriteAndLoseNothing) {
    struct Case {
        const char* what;
        std::function<void()> prepare;
        Mapping mapping;
        std::function<bool()> isStopped;
        std::set<std::string> added;
    };
    const auto yes = [] { return true; };
    const auto no = [] { return false; };
    const std::set<std::string> rootOnly = {"Support", "Support/Chrome Profiles"};
    const std::set<std::string> withJournal = {"Support", "Support/Chrome Profiles", "Support/profile-migration-backup.json"};
    const std::set<std::string> journalOnly = {"Support/profile-migration-backup.json"};
    const auto plus = [](std::set<std::string> set, const std::string& extra) {
        set.insert(extra);
        return set;
    };
    // The first of two profiles moved, then the shared Local State changed so that it no longer
    // lists `folder`.
    const auto unlistedAfterOneMove = [this](const std::string& folder) {
        return [this, folder] {
            EXPECT_EQ(refusal(kTwo, [calls = 0]() mutable { return ++calls < 3; }), "migration_error");
            Json changed = core::parseJson(initialBytes);
            changed["profile"]["info_cache"].erase(folder);
            writeFile(source / "Local State", changed.dump(3));
        };
    };
    const std::vector<Case> cases = {
        {"Chrome running from the start", {}, kTwo, no, {}},
        {"two panel profiles on one folder", {}, {{kIdA, "Profile 1"}, {kIdB, "Profile 1"}}, yes, {}},
        {"two ids that differ only in letter case (one data directory on a Mac's disk)", {},
         {{kIdA, "Profile 1"}, {lowerCase(kIdA), "Profile 2"}}, yes, {}},
        {"guest folder", {}, {{kIdA, "Guest Profile"}}, yes, rootOnly},
        {"system folder", {}, {{kIdA, "System Profile"}}, yes, rootOnly},
        {"the word Profile alone", {}, {{kIdA, "Profile"}}, yes, rootOnly},
        {"lower-case profile", {}, {{kIdA, "profile 1"}}, yes, rootOnly},
        {"digits then letters", {}, {{kIdA, "Profile 1a"}}, yes, rootOnly},
        {"a parent step", {}, {{kIdA, "../Chrome/Profile 1"}}, yes, rootOnly},
        {"an id that is no UUID", {}, {{"not-a-uuid", "Profile 1"}}, yes, rootOnly},
        {"an id that climbs out", {}, {{"../../x", "Profile 1"}}, yes, rootOnly},
        {"target already there",
         [this] { writeFile(destination / kIdA / "Profile 1" / "Preferences", "someone else's"); }, kTwo, yes,
         journalOnly},
        {"folder in neither place", {}, {{kIdA, "Profile 9"}}, yes, plus(withJournal, "Support/Chrome Profiles/" + kIdA)},
        {"profile folder is a link",
         [this] {
             fs::rename(source / "Profile 1", dir.path() / "real profile");
             fs::create_directory_symlink(dir.path() / "real profile", source / "Profile 1");
         },
         kTwo, yes, withJournal},
        {"data directory is a link",
         [this] {
             fs::create_directories(dir.path() / "elsewhere");
             fs::create_directories(destination);
             fs::create_directory_symlink(dir.path() / "elsewhere", destination / kIdA);
         },
         kTwo, yes, journalOnly},
        {"journal of another mapping",
         [this] { core::writeObject(files, Json{{"localState", ""}, {"mapping", {{kIdA, "Profile 3"}}}}, journal); }, kTwo,
         yes, {"Support/Chrome Profiles"}},
        {"another mapping after an interrupted migration",
         [this] { EXPECT_EQ(refusal(kTwo, [calls = 0]() mutable { return ++calls < 3; }), "migration_error"); },
         {{kIdA, "Profile 1"}, {kIdC, "Profile 3"}}, yes, {}},
        {"journal without localState",
         [this] { core::writeObject(files, Json{{"mapping", {{kIdA, "Profile 1"}, {kIdB, "Profile 2"}}}}, journal); }, kTwo,
         yes, {"Support/Chrome Profiles"}},
        {"journal whose localState is no Base64",
         [this] {
             core::writeObject(files, Json{{"localState", "e30=\n"}, {"mapping", {{kIdA, "Profile 1"}, {kIdB, "Profile 2"}}}},
                               journal);
         },
         kTwo, yes, {"Support/Chrome Profiles"}},
        {"journal whose localState has bad padding",
         [this] {
             core::writeObject(files, Json{{"localState", "e30"}, {"mapping", {{kIdA, "Profile 1"}, {kIdB, "Profile 2"}}}},
                               journal);
         },
         kTwo, yes, {"Support/Chrome Profiles"}},
        {"journal whose localState has stray bits in its padding",
         [this] {
             core::writeObject(files, Json{{"localState", withStrayBits(core::encodeBase64(initialBytes))}, {"mapping", {{kIdA, "Profile 1"}, {kIdB, "Profile 2"}}}},
                               journal);
         },
         kTwo, yes, {"Support/Chrome Profiles"}},
        {"journal whose localState is a number",
         [this] { core::writeObject(files, Json{{"localState", 5}, {"mapping", {{kIdA, "Profile 1"}, {kIdB, "Profile 2"}}}}, journal); },
         kTwo, yes, {"Support/Chrome Profiles"}},
        {"Local State changed since the journal, one moved profile no longer listed", unlistedAfterOneMove("Profile 1"),
         kTwo, yes, {}},
        {"Local State changed since the journal, a profile not moved yet no longer listed",
         unlistedAfterOneMove("Profile 2"), kTwo, yes, {}},
    };
    for (const auto& c : cases) {
        TearDown();
        for (const auto& entry : fs::directory_iterator(dir.path())) fs::remove_all(entry.path());
        SetUp();
        if (c.prepare) c.prepare();
        const Tree before = tree();
        // Every refusal that does not wait on Chrome is found by the check alone, which
        // changes nothing at all.
        if (c.isStopped()) {
            EXPECT_EQ(testing::failureCode([&] { checkStores(files, c.mapping, source, destination, journal); }),
                      "migration_error")
                << c.what;
            EXPECT_EQ(tree(), before) << c.what << ": the check changed something";
        }
        EXPECT_EQ(refusal(c.mapping, c.isStopped), "migration_error") << c.what;
        const Tree after = tree();
        std::set<std::string> added;
        for (const auto& [name, content] : after) {
            auto old = before.find(name);
            if (old == before.end()) {
                added.insert(name);
            } else {
                EXPECT_EQ(content, old->second) << c.what << ": " << name << " changed";
            }
        }
        for (const auto& [name, content] : before) EXPECT_TRUE(after.contains(name)) << c.what << ": " << name << " lost";
        EXPECT_EQ(added, c.added) << c.what;
    }
}

// Make each file operation of a complete migration fail in turn (once, from then on, or as
// the death of the process), then run again undisturbed: the result is that of a run that
// was never interrupted.
TEST_F(Migration, AnyFailingFileOperationIsRepairedByTheNextRun) {
    // An undisturbed run through the wrapper, which sets the upper limit for k below and leaves
    // the tree that each repaired run has to match.
    FaultyFiles counting(files);
    run(kThree, [] { return true; }, &counting);
    const int operations = counting.mutations();
    // For each of three profiles there is a data directory, a move and a Local State, then come
    // the journal and the shared Local State: 3 * 3 + 2 = 11. This is a lower bound, since making
    // the destination root may count as well.
    ASSERT_GE(operations, 3 * 3 + 2);
    Tree expected;
    for (const auto& [name, content] : tree()) expected[name] = content;

    for (const auto mode : {FaultyFiles::Mode::once, FaultyFiles::Mode::fromThenOn, FaultyFiles::Mode::crash}) {
        for (int k = 1; k <= operations; ++k) {
            const std::string context = "operation " + std::to_string(k) + " mode " + std::to_string(static_cast<int>(mode));
            TearDown();
            for (const auto& entry : fs::directory_iterator(dir.path())) fs::remove_all(entry.path());
            SetUp();
            FaultyFiles faulty(files);
            faulty.failAt(k, mode);
            bool failed = false;
            try {
                run(kThree, [] { return true; }, &faulty);
            } catch (const platform::FileError&) {
                failed = true;
            } catch (const platform::fake::SimulatedCrash&) {
                failed = true;
            }
            // Shows that operation k was really reached and that its failure was not swallowed;
            // without this a round could pass without testing anything.
            EXPECT_TRUE(failed) << context;
            expectNothingLost(kThree, context + " after the fault");

            // No fault is set here. If the first run ended between a move and the write of that
            // profile's Local State, this one finds the folder at its target, skips the move and
            // writes the missing file.
            FaultyFiles clean(files);
            int calls = 0;
            run(kThree, countingYes(calls), &clean);
            // Five questions, however many profiles the failed run had already moved.
            EXPECT_EQ(calls, 2 + 3) << context;
            expectNothingLost(kThree, context + " after the rerun");
            EXPECT_EQ(readFile(source / "Local State"), reducedBytes(kThree)) << context;
            // Compares names, contents and modes of the whole tree, so a temporary file left by
            // the failed write would show up as well.
            EXPECT_EQ(tree(), expected) << context;
        }
    }
}

}  // namespace
}  // namespace vorrel::isolation
