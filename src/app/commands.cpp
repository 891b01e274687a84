#include "app/commands.hpp"

#include "diagnostics/self_test.hpp"
#include "setup/pairing.hpp"
#include "setup/runtime.hpp"
#include "sync/driver.hpp"

namespace vorrel::app {

core::Commands agentCommands() {
    core::Commands commands;
    commands.setup = [](core::Context& context) { setup::setup(context); };
    commands.sync = [](core::Context& context, bool interactive) { sync::sync(context, interactive); };
    commands.selfTest = [](core::Context& context) {
        diagnostics::selfTest(context);
        diagnostics::isolationSelfTest(context);
    };
    commands.processRootTest = [](core::Context& context, const std::string& pid, const std::string& directory) {
        diagnostics::processRootTest(context, pid, directory);
    };
    commands.openProfile = [](core::Context& context, const std::string& id) { setup::openProfile(context, id); };
    commands.openProfiles = [](core::Context& context) { setup::openProfilesAtLogin(context); };
    return commands;
}

}  // namespace vorrel::app
