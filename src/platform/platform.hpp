#pragma once
// The platform services one agent process uses, gathered for the Context.

#include "platform/child_process.hpp"
#include "platform/clock.hpp"
#include "platform/code_signing.hpp"
#include "platform/files.hpp"
#include "platform/keychain.hpp"
#include "platform/process_table.hpp"
#include "platform/running_applications.hpp"
#include "platform/terminal.hpp"

namespace vorrel::platform {

struct Services {
    Files& files;
    ChildProcess& children;
    ProcessTable& processes;
    RunningApplications& applications;
    Keychain& keychain;
    CodeSigning& codeSigning;
    Terminal& terminal;
    Clock& clock;
};

}  // namespace vorrel::platform
