// vorrel-certificates: builds the real context of one agent process and runs its command.

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/commands.hpp"
#include "build_config.hpp"
#include "panel/curl_client.hpp"
#include "platform/posix/posix_system.hpp"
#include "platform/system.hpp"
#include "platform/trust_store.hpp"

namespace {

using vorrel::platform::Path;

// `$HOME` when set, otherwise the user database's entry.
Path homeDirectory() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
    if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr) return entry->pw_dir;
    return "/";
}

Path temporaryDirectory() {
    if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && *tmp != '\0') return tmp;
    return "/tmp";
}

}  // namespace

int main(int argc, char** argv) {
    using namespace vorrel;
    // Before anything can start the TLS library: its configuration file is never read.
    platform::keepTlsLibraryUnconfigured();
    const Path home = homeDirectory();
    const Path systemRoot = core::kBuildSystemRoot;
    const Path executable = platform::posix::ownExecutable();
    const std::unique_ptr<platform::System> system = platform::makeSystem(home, systemRoot, executable);

    core::Limits limits;
    panel::CurlClient panel(core::kBuildPanelURL, core::kBuildPanelCAFile, limits);
    core::Context context(system->services(), panel, home, systemRoot, executable, temporaryDirectory(), ::getuid(),
                          limits);

    const std::vector<std::string> arguments(argv, argv + argc);
    return core::run(context, arguments, app::agentCommands());
}
