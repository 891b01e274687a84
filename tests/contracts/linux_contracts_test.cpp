// The platform contracts on Linux: the in-memory fakes and the simulated Mac's stand-ins
// against the same suites that run against the real services on a Mac.

#include "contracts/code_signing_contract.hpp"
#include "contracts/keychain_contract.hpp"
#include "core/macos_version.hpp"
#include "contracts/process_table_contract.hpp"
#include "contracts/running_applications_contract.hpp"
#include "platform/fake/memory_keychain.hpp"
#include "platform/linux/linux_process_table.hpp"
#include "platform/posix/posix_files.hpp"
#include "platform/posix/posix_system.hpp"
#include "platform/sim/applications/sim_mac.hpp"
#include "platform/sim/applications/sim_running_applications.hpp"
#include "platform/sim/keychain/sim_code_signing.hpp"
#include "platform/sim/keychain/sim_keychain.hpp"
#include "testing/temp_dir.hpp"

namespace vorrel::platform::contracts {
namespace {

// Entries that differ with the tag, with identity data and descriptions of any bytes.
Access sampleAccess(const std::string& tag) {
    return Access{"Vorrel Certificate Assistant",
                  {AclEntry{{kAuthorizationSign, "ACLAuthorizationDecrypt"},
                            std::vector<std::string>{std::string("app\0\xff", 5) + tag},
                            "Vorrel Certificate Assistant",
                            0},
                   AclEntry{{kAuthorizationPartitionID}, std::nullopt, "3c3f786d6c" + tag, 7}}};
}

struct MemoryHarness {
    static constexpr bool kExactAccess = true, kImportOrder = true, kScriptedPassword = true;
    Access access(const std::string& tag) const { return sampleAccess(tag); }
    fake::MemoryKeychain keychain;
    std::string importerPartition() const { return keychain.importerPartition; }
    bool setMacosVersion(const std::string& version) {
        keychain.macosVersion = core::parseMacosVersion(version);
        return true;
    }
    void lock() { keychain.locked = true; }
    void requirePassword(const std::string& password) { keychain.accessPassword = password; }
    void refuseAccessWrites(int status) { keychain.refuseAccessWrites = status; }
    bool interactionAllowed() const { return keychain.userInteractionAllowed(); }
    void addPlainCertificate(const std::string& der) { keychain.addPlainCertificate(der); }
    std::vector<std::string> items() const { return keychain.itemNames(); }
};

struct SimHarness {
    static constexpr bool kExactAccess = true, kImportOrder = true, kScriptedPassword = true;
    Access access(const std::string& tag) const { return sampleAccess(tag); }
    testing::TempDir home;
    testing::TempDir root;  // the simulated Mac's system root
    posix::PosixFiles files;
    sim::SimKeychain keychain{files, home.path(), root.path()};
    sim::SimKeychainSettings settings;
    std::string importerPartition() const { return sim::kUnsignedPartition; }
    bool setMacosVersion(const std::string& version) {
        const Path file = root.path() / core::kSystemVersionFile;
        std::filesystem::create_directories(file.parent_path());
        testing::writeFile(file, core::systemVersionPlist(version));
        return true;
    }
    void lock() {
        settings.locked = true;
        keychain.configure(settings);
    }
    // The empty password makes the keychain one of the rare ones with an empty password.
    void requirePassword(const std::string& password) {
        settings.emptyPassword = password.empty();
        settings.accessPassword.emplace(password);
        keychain.configure(settings);
    }
    void refuseAccessWrites(int status) {
        settings.refuseAccessWrites = status;
        keychain.configure(settings);
    }
    bool interactionAllowed() const { return keychain.userInteractionAllowed(); }
    void addPlainCertificate(const std::string& der) { keychain.addPlainCertificate(der); }
    // Every item file with its bytes.
    std::vector<std::string> items() {
        std::vector<std::string> result;
        for (const std::string& name : files.list(keychain.directory()))
            if (name != "settings.json") result.push_back(name + " " + testing::readFile(keychain.directory() / name));
        std::sort(result.begin(), result.end());
        return result;
    }
};

using Keychains = ::testing::Types<MemoryHarness, SimHarness>;
INSTANTIATE_TYPED_TEST_SUITE_P(Both, KeychainContract, Keychains);

struct ProcFsHarness {
    linuxos::ProcFsProcessTable table;
};
INSTANTIATE_TYPED_TEST_SUITE_P(ProcFs, ProcessTableContract, ::testing::Types<ProcFsHarness>);

// Two bundles signed for the stand-in under a temporary root, and the test program as the
// agent's own executable.
struct SimSigningHarness {
    SimSigningHarness() {
        for (const auto& [name, identifier] : {std::pair{"Example", "com.example.app"}, std::pair{"Other", "com.example.other"}}) {
            const Path bundle = root.path() / "Applications" / (std::string(name) + ".app");
            std::filesystem::create_directories(bundle / "Contents/MacOS");
            testing::writeFile(bundle / "Contents/MacOS" / name, std::string(name) + " program bytes");
            sim::SimCodeSigning::sign(files, bundle, identifier, "EXAMPLE123", std::string("Contents/MacOS/") + name);
        }
    }
    Path bundle() const { return root.path() / "Applications/Example.app"; }
    Path otherBundle() const { return root.path() / "Applications/Other.app"; }
    std::string requirement() const {
        return "anchor apple generic and identifier \"com.example.app\" and certificate leaf[subject.OU] = \"EXAMPLE123\"";
    }
    std::string foreignRequirement() const { return "anchor apple generic and identifier \"com.google.Chrome\""; }
    bool ownSigned() const { return true; }

    testing::TempDir root;
    posix::PosixFiles files;
    sim::SimCodeSigning signing{files, posix::ownExecutable()};
};
INSTANTIATE_TYPED_TEST_SUITE_P(Sim, CodeSigningContract, ::testing::Types<SimSigningHarness>);

// The simulated Chrome of a simulated Mac, started by its own `open`.
struct SimApplicationsHarness {
    std::string bundleIdentifier() const { return "com.google.Chrome"; }
    void start() { ASSERT_EQ(children.run(mac.root() / "usr/bin/open", {"-a", "Google Chrome"}), 0); }

    testing::TempDir root;
    sim::SimulatedMac mac{root.path()};
    posix::SpawnedProcess children;
    sim::SimRunningApplications applications{root.path()};
};
INSTANTIATE_TYPED_TEST_SUITE_P(Sim, RunningApplicationsContract, ::testing::Types<SimApplicationsHarness>);

}  // namespace
}  // namespace vorrel::platform::contracts
