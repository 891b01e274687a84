#pragma once
// Moving mapped profile folders into data directories of their own, with a journal, safely
// repeatable after any interruption. Never overwrites a folder.
//
// The journal records each move as one step: the profiles it moves (panel profile id → folder)
// and the shared "Local State" as it was when the step began, from which every "Local State"
// of the step is derived. The first separation's step is the journal's top level ("mapping",
// "localState"); each profile added later to a separated Mac is moved by a step of its own,
// appended to "additions". A journal without "additions" is one step.

#include <functional>
#include <map>
#include <set>
#include <string>

#include "core/context.hpp"

namespace vorrel::isolation {

// What isolateStores would refuse ("migration_error", or the file or parse failure of reading
// the journal or "Local State"), found without changing anything. Two ids that differ only in
// letter case are refused too: they would share one data directory.
void checkStores(platform::Files& files, const std::map<std::string, std::string>& mapping, const core::Path& source,
                 const core::Path& destination, const core::Path& journal);

// Fails with "migration_error" for every refusal, or with the file or parse failure.
//
// A step none of whose folders has moved yet, or whose folders the shared "Local State" still
// all lists, while that file changed (Chrome ran on it after a failed move) begins again from
// the "Local State" as it is: it holds all the initial one held. A step whose folders have all moved, while the shared "Local
// State" changed but names none of them any more (Chrome ran on the reduced one), is complete:
// nothing is written again over what Chrome wrote.
void isolateStores(platform::Files& files, const std::map<std::string, std::string>& mapping, const core::Path& source,
                   const core::Path& destination, const core::Path& journal, const std::function<bool()>& isStopped);

// The same for profiles added to a separated Mac: `mapping` holds only the profiles to add. It
// resumes the journal's last step when that step moves exactly these profiles, and otherwise
// appends a step for them; a profile the journal knows already, or whose id names the data
// directory of one it knows, is refused. Without a journal, the step is written as its top level.
void checkAddedStores(platform::Files& files, const std::map<std::string, std::string>& mapping, const core::Path& source,
                      const core::Path& destination, const core::Path& journal);
void addStores(platform::Files& files, const std::map<std::string, std::string>& mapping, const core::Path& source,
               const core::Path& destination, const core::Path& journal, const std::function<bool()>& isStopped);

// Every panel profile id some step of the journal moves (or moved); none without a journal.
// Fails with the journal's file or parse failure.
std::set<std::string> journaledProfiles(platform::Files& files, const core::Path& journal);

// The profiles of the journal's last step (string folders only); none without a journal. Fails
// like journaledProfiles.
std::map<std::string, std::string> lastJournalStep(platform::Files& files, const core::Path& journal);

// Every folder of `mapping` is in its own data directory and the shared "Local State" lists none
// of them: nothing of their move is left to do. Fails with the read failure of "Local State".
bool storesMoved(platform::Files& files, const std::map<std::string, std::string>& mapping, const core::Path& source,
                 const core::Path& destination);

// After a move of `mapping` failed: every folder of it that left the shared data directory goes
// back there, while `isStopped` holds and its old place is free, unless the shared "Local State"
// already is the reduced one (the move is complete then). Once every folder is back, the step
// is taken out of the journal (the whole journal when it was the only step), so that a later
// run begins afresh from the "Local State" Chrome will have rewritten by then. True when the
// step was taken out. A folder that cannot be moved back stays where it is.
bool undoStores(platform::Files& files, const std::map<std::string, std::string>& mapping, const core::Path& source,
                const core::Path& destination, const core::Path& journal, const std::function<bool()>& isStopped);

}  // namespace vorrel::isolation
