#pragma once
// Chrome restarts agreed with the panel, and the selection of the separated profile that an
// operation concerns. The restart state lives in the record ("chromeRestartId",
// "chromeRestartProfile"), so it survives the end of the process.

#include <functional>
#include <optional>
#include <string>

#include "core/context.hpp"
#include "core/record.hpp"

namespace vorrel::chrome {

// `isolatedRoot` + id. Fails with "profile_error" when the id is not a UUID or the path goes
// through a symbolic link. The directory need not exist.
core::Path storeURL(const core::Context& context, const std::string& profileId);
// Sets `operationProfile` and `operationRoot` (cleared without an id). Fails like storeURL.
void useProfile(core::OperationScope& scope, const std::optional<std::string>& profileId);

// True when no Chrome instance of the scope runs any more (an instance on another data directory
// that was asked to quit is recorded for reopenChrome); false when the panel is not ready,
// when an instance that cannot be placed runs beside the scope's own (nothing is asked or quit),
// or when Chrome did not quit in time (what did quit is reopened first; what had not is kept in
// "chromeQuitAsked" for reopenChrome). Fails on panel or
// record-write failures, or with the failure to reopen what had quit.
// `beforeQuit`, when given, runs once the panel has agreed and before anything is told or quit:
// the caller's work that needs no closed Chrome is done while Chrome still runs. When it answers
// false, Chrome need not close after all: the panel hears that the restart is off, and the
// result is false.
bool prepareChromeRestart(const core::Context& context, core::Record& record, const std::string& token,
                          const std::function<bool()>& beforeQuit = {});
// Finishes a recorded restart (starts Chrome if needed and tells the panel), then reopens the
// instances a restart asked to quit that are recorded ("chromeQuitAsked") and have gone since:
// those of other data directories, and those that quit only after a restart gave up. Fails with
// "reopen_error", a panel failure, a launch failure or a record-write failure (the first of
// them); an instance that could not be reopened stays recorded, to be tried again later.
// `whileStarting`, when given, runs once Chrome has been asked to start and before the wait for
// it (the caller's talk with the panel then falls in Chrome's own start); not at all when
// nothing is started.
void reopenChrome(const core::Context& context, core::Record& record, const std::string& token,
                  const std::function<void()>& whileStarting = {});
// Opens a new Chrome instance with its last session on `directory` (Chrome's default when none),
// unless one runs there already, and waits for it. Fails with "reopen_error" or a launch failure.
void openChromeOn(const core::Context& context, const std::optional<core::Path>& directory,
                  const std::optional<std::string>& profileFolder = std::nullopt);
// Opens a separated profile in its own instance, or brings an open one forward. `whileStarting`
// as for reopenChrome.
void launchProfile(const core::Context& context, const std::string& profileId, const core::Record& record,
                   bool activateExisting = true, const std::function<void()>& whileStarting = {});

}  // namespace vorrel::chrome
