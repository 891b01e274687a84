#include "testing/test_context.hpp"

namespace vorrel::testing {

TestMac::TestMac()
    : home(root.path() / "home"), systemRoot(root.path() / "system"), temporary(root.path() / "tmp"),
      executable(root.path() / "bin" / "vorrel-certificates") {
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(systemRoot);
    std::filesystem::create_directories(temporary);
}

TestMac::~TestMac() = default;

core::Context& TestMac::context() {
    if (!context_) {
        platform::Services services{files,        *children,  *processes, *applications,
                                    *keychain,    *codeSigning, terminal, clock};
        context_ = std::make_unique<core::Context>(services, *panel, home, systemRoot, executable, temporary, userId);
        // Short deadlines; the fake clock makes them cost nothing anyway.
        context_->limits.requestTimeout = std::chrono::seconds(5);
        context_->limits.requestWait = std::chrono::seconds(6);
    }
    return *context_;
}

platform::fake::RecordingChildProcess& TestMac::recordedChildren() {
    return dynamic_cast<platform::fake::RecordingChildProcess&>(*children);
}
platform::fake::FakeProcessTable& TestMac::fakeProcesses() { return dynamic_cast<platform::fake::FakeProcessTable&>(*processes); }
platform::fake::FakeRunningApplications& TestMac::fakeApplications() {
    return dynamic_cast<platform::fake::FakeRunningApplications&>(*applications);
}
platform::fake::FakeCodeSigning& TestMac::fakeCodeSigning() {
    return dynamic_cast<platform::fake::FakeCodeSigning&>(*codeSigning);
}
panel::FakeClient& TestMac::fakePanel() { return dynamic_cast<panel::FakeClient&>(*panel); }

}  // namespace vorrel::testing
