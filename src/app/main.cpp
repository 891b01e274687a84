// vorrel-certificates: builds the real context of one agent process and runs its command.

#include <openssl/crypto.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "app/commands.hpp"
#include "build_config.hpp"
#include "panel/curl_client.hpp"
#include "platform/posix/posix_files.hpp"
#include "platform/posix/posix_system.hpp"
#include "platform/sim/applications/sim_running_applications.hpp"
#include "platform/sim/keychain/sim_code_signing.hpp"
#include "platform/sim/keychain/sim_keychain.hpp"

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
    // The process ends right after its one command (launchd starts "sync" every 10 seconds):
    // OpenSSL's cleanup at exit would only free memory that the kernel takes back anyway.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    const Path home = homeDirectory();
    const Path systemRoot = core::kBuildSystemRoot;
    const Path executable = platform::posix::ownExecutable();

    platform::posix::PosixFiles files;
    platform::posix::SpawnedProcess children;
    platform::posix::ProcFsProcessTable processes;
    platform::posix::SteadyClock clock;
    platform::posix::StandardTerminal terminal;
    platform::sim::SimRunningApplications applications(systemRoot);
    platform::sim::SimKeychain keychain(files, home);
    platform::sim::SimCodeSigning codeSigning(files, executable);

    core::Limits limits;
    panel::CurlClient panel(core::kBuildPanelURL, core::kBuildPanelCAFile, limits);
    platform::Services services{files, children, processes, applications, keychain, codeSigning, terminal, clock};
    core::Context context(services, panel, home, systemRoot, executable, temporaryDirectory(), ::getuid());
    context.limits = limits;

    const std::vector<std::string> arguments(argv, argv + argc);
    return core::run(context, arguments, app::agentCommands());
}
