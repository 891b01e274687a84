#include "core/entry.hpp"

#include <memory>

#include "core/errors.hpp"

namespace vorrel::core {

namespace {

bool takesNoLock(const std::string& command) { return command == "self-test" || command == "process-root-test"; }

void dispatch(Context& context, const std::string& command, const std::vector<std::string>& arguments,
              const Commands& commands) {
    if (command == "setup") return commands.setup(context);
    if (command == "sync") return commands.sync(context, false);
    if (command == "check") return commands.sync(context, true);
    if (command == "self-test") return commands.selfTest(context);
    if (command == "process-root-test") {
        if (arguments.size() != 4) throw failure(ErrorCode::selfTest);
        return commands.processRootTest(context, arguments[2], arguments[3]);
    }
    if (command == "open-profile") {
        if (arguments.size() != 3) throw failure(ErrorCode::invalidCommand);
        return commands.openProfile(context, arguments[2]);
    }
    if (command == "open-profiles") return commands.openProfiles(context);
    throw failure(ErrorCode::invalidCommand);
}

}  // namespace

int run(Context& context, const std::vector<std::string>& arguments, const Commands& commands) {
    const std::string command = arguments.size() > 1 ? arguments[1] : "setup";
    const bool periodic = command == "sync";
    std::unique_ptr<platform::HeldLock> lock;
    try {
        if (!takesNoLock(command)) {
            // The support folder holds the token and the lock: planted as a link (or reached
            // through one, "Library" or "Application Support"), it would have every command write
            // wherever the link points. Refused before the first write, the periodic run included.
            if (context.reachedThroughLink(context.lockURL())) throw failure(ErrorCode::linkedFolder);
            context.files().createDirectories(context.support, 0700);
            switch (context.files().lock(context.lockURL(), /*wait=*/!periodic, lock)) {
                case platform::LockOutcome::locked:
                    break;
                case platform::LockOutcome::refused:
                    // Another agent is at work: a periodic run simply ends.
                    if (periodic) return 0;
                    throw failure(ErrorCode::profileError);
                case platform::LockOutcome::cannotOpen:
                    // Silent for the periodic run; a person who started a command must not be
                    // told it succeeded when nothing ran.
                    if (periodic) return 0;
                    throw failure(ErrorCode::profileError);
            }
        }
        // The lock stays with the context, which lives until the process exits; it is never
        // released explicitly.
        context.holdRunLock(std::move(lock));
        dispatch(context, command, arguments, commands);
        return 0;
    } catch (const std::exception&) {
        // Failures of the agent and of its libraries end here, as one line. Anything else is no
        // failure of the command (a simulated end of the process in tests) and goes on.
        if (periodic) return 1;
        context.os.terminal.writeLine(std::string(messageFor(codeOf(std::current_exception()))));
        return 1;
    }
}

}  // namespace vorrel::core
