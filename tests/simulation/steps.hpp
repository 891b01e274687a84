#pragma once
// The steps of a simulated life, their text form and how a seed picks them.
//
// A life is a list of steps. A step is one synchronization pass of the agent, or one thing the
// panel, the person at the Mac or the world does between passes; a fault step arms a fault for
// the next pass only. Each step reads as "kind a b" (two small numbers whose meaning depends on
// the kind), so that a failing life prints as a line of text that replays it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vorrel::simulation {

enum class Kind {
    // the agent
    pass,                // "sync", as launchd runs it
    // the panel (panel_model.hpp)
    assign,              // a new certificate for profile a
    replace,             // a renewal of profile a's certificate: new certificate, same name
    release,             // profile a's certificate released
    reassign,            // profile a's certificate moves to profile b
    restartReady,
    restartWait,
    restartRefuse,       // "/restart" answers 403
    planChangesMidPass,  // the next pass's first "/plan" sees the plan before a change of profile a
    answer500,           // the next request to path a answers 500
    answer401,           // the next request to path a answers 401
    foreignBundle,       // profile a's bundle holds another certificate than the plan names
    slowAnswer,          // in the next pass every answer to path a takes 50 s of the agent's clock
    // the person (person.hpp)
    chromeQuit,          // the instance a (modulo those running) quits
    chromeStart,         // Chrome started from the Dock on the shared data directory
    chromeStartSeparated,// profile a opened from its launcher
    profileAdded,
    profileRenamed,      // profile folder a gets a new name
    preferencesEdited,   // profile folder a: a key of the person's changes while its Chrome is closed
    ownCertificate,      // the person adds a certificate and key of their own to the keychain
    setupAgain,          // the pairing renewed: "setup" with a new code (a = 1: the old token revoked first)
    // faults, for the next pass
    crashAt,             // the agent dies at file operation a (b odd: keychain operation a)
    failAt,              // file operation a fails once (b odd: keychain operation a)
    diskFull,            // every file write from operation a on fails
    chromeIgnoresQuit,   // Chrome does not quit when asked, for the next pass
};

struct Step {
    Kind kind = Kind::pass;
    int a = 0;
    int b = 0;
    bool operator==(const Step&) const = default;
};

const char* kindName(Kind kind);
std::optional<Kind> kindNamed(const std::string& name);
std::string toText(const Step& step);
std::string toText(const std::vector<Step>& steps);  // steps joined by ", "
// Parses what toText wrote; none when it is not a list of steps.
std::optional<std::vector<Step>> stepsFromText(const std::string& text);

// The life a seed stands for: `count` steps drawn from the seed alone.
std::vector<Step> lifeOf(std::uint64_t seed, int count);

}  // namespace vorrel::simulation
