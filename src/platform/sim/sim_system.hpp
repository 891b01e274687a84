#pragma once
// The simulated Mac's services: the real files, child processes and process table of Linux,
// with the stand-ins for what only macOS has (keychain, code signing, running applications).

#include "platform/linux/linux_process_table.hpp"
#include "platform/posix/posix_files.hpp"
#include "platform/posix/posix_system.hpp"
#include "platform/sim/applications/sim_running_applications.hpp"
#include "platform/sim/keychain/sim_code_signing.hpp"
#include "platform/sim/keychain/sim_keychain.hpp"
#include "platform/system.hpp"

namespace vorrel::platform::sim {

// The services that depend on where the simulated Mac is. Its files are the caller's, so a
// test can put a faulty file system under the stand-ins.
struct SimServices {
    SimServices(Files& files, const Path& home, const Path& systemRoot, const Path& executable)
        : applications(systemRoot), codeSigning(files, executable), keychain(files, home, systemRoot, &codeSigning) {}
    posix::SpawnedProcess children;
    linuxos::ProcFsProcessTable processes;
    SimRunningApplications applications;
    SimCodeSigning codeSigning;  // before the keychain, whose importer it is
    SimKeychain keychain;
};

// The whole set for one agent process on the simulated Mac.
class SimSystem : public System {
public:
    SimSystem(const Path& home, const Path& systemRoot, const Path& executable)
        : files_(home), simulated_(files_, home, systemRoot, executable) {}
    Services services() override {
        return Services{files_,   simulated_.children,    simulated_.processes, simulated_.applications,
                        simulated_.keychain, simulated_.codeSigning, terminal_,           clock_};
    }

private:
    posix::PosixFiles files_;
    posix::SteadyClock clock_;
    posix::StandardTerminal terminal_;
    SimServices simulated_;
};

}  // namespace vorrel::platform::sim
