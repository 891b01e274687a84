#pragma once
// A throwaway Mac for tests: a temporary home, system root and temporary directory, the
// real file system behind a fault-injecting Files, a fake clock, a scripted terminal and
// fakes of the macOS-only services. Replace any service before the first call of context().

#include <memory>

#include "core/context.hpp"
#include "panel/fake_client.hpp"
#include "platform/fake/fake_clock.hpp"
#include "platform/fake/fake_system.hpp"
#include "platform/fake/faulty_files.hpp"
#include "platform/fake/memory_keychain.hpp"
#include "platform/fake/recording_child_process.hpp"
#include "platform/fake/scripted_terminal.hpp"
#include "platform/posix/posix_files.hpp"
#include "testing/temp_dir.hpp"

namespace vorrel::testing {

// A keychain without identities that refuses every change; for tests that must not reach it.
class EmptyKeychain : public platform::Keychain {
public:
    int copyIdentities(std::vector<platform::IdentityRef>&) override { return platform::kStatusItemNotFound; }
    int copyCertificate(const platform::IdentityRef&, platform::CertificateRef&) override { return platform::kStatusItemNotFound; }
    std::optional<std::string> commonName(const platform::CertificateRef&) override { return std::nullopt; }
    std::string certificateData(const platform::CertificateRef&) override { return {}; }
    int copyPrivateKey(const platform::IdentityRef&, platform::KeyRef&) override { return platform::kStatusItemNotFound; }
    int importPkcs12(std::string_view, std::string_view, const platform::Access&, platform::ImportedItems&) override {
        return platform::kStatusParam;
    }
    int deleteCertificate(const platform::CertificateRef&) override { return platform::kStatusItemNotFound; }
    int deleteKey(const platform::KeyRef&) override { return platform::kStatusItemNotFound; }
    int addCertificate(const platform::CertificateRef&) override { return platform::kStatusParam; }
    int copyAccess(const platform::KeyRef&, platform::Access&) override { return platform::kStatusItemNotFound; }
    std::optional<int> setAccessWithPassword(const platform::KeyRef&, const platform::Access&, std::uint32_t,
                                             const char*) override { return std::nullopt; }
    void setUserInteractionAllowed(bool allowed) override { interactionAllowed = allowed; }
    bool interactionAllowed = true;
};

class TestMac {
public:
    TestMac();
    ~TestMac();

    core::Context& context();

    TempDir root;
    platform::Path home;
    platform::Path systemRoot;
    platform::Path temporary;
    platform::Path executable;
    unsigned userId = 501;

    platform::posix::PosixFiles realFiles;
    platform::fake::FaultyFiles files{realFiles};
    std::unique_ptr<platform::ChildProcess> children = std::make_unique<platform::fake::RecordingChildProcess>();
    std::unique_ptr<platform::ProcessTable> processes = std::make_unique<platform::fake::FakeProcessTable>();
    std::unique_ptr<platform::RunningApplications> applications =
        std::make_unique<platform::fake::FakeRunningApplications>();
    std::unique_ptr<platform::Keychain> keychain = std::make_unique<platform::fake::MemoryKeychain>();
    std::unique_ptr<platform::CodeSigning> codeSigning = std::make_unique<platform::fake::FakeCodeSigning>();
    platform::fake::ScriptedTerminal terminal;
    platform::fake::FakeClock clock;
    std::unique_ptr<panel::Client> panel = std::make_unique<panel::FakeClient>();

    // Typed access to the default fakes (valid while they have not been replaced).
    platform::fake::RecordingChildProcess& recordedChildren();
    platform::fake::FakeProcessTable& fakeProcesses();
    platform::fake::FakeRunningApplications& fakeApplications();
    platform::fake::FakeCodeSigning& fakeCodeSigning();
    panel::FakeClient& fakePanel();
    platform::fake::MemoryKeychain& memoryKeychain() { return dynamic_cast<platform::fake::MemoryKeychain&>(*keychain); }

private:
    std::unique_ptr<core::Context> context_;
};

}  // namespace vorrel::testing
