#pragma once
// A Mac of fakes on a real disk whose every lasting change can be made to fail.
//
// FaultPoints numbers the operations that change lasting state, in the order they happen: each
// file mutation through Files (write, move, mkdir, chmod, remove) and each keychain mutation
// (importPkcs12, deleteCertificate, deleteKey, addCertificate, setAccessWithPassword). Armed at k it makes
// operation k fail (once), every operation from k on fail, or the process die there
// (SimulatedCrash, thrown before the operation takes effect).
//
// A World lays its disk out under a given root, so that runs made in different Worlds on the
// same root see the same absolute paths. It holds what outlives an agent process: the disk,
// the keychain store, the panel, the running Chrome instances and the clock. newProcess()
// makes the Context of a fresh agent process over them and drops the old one, which is how a
// process that died is abandoned.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "core/json.hpp"
#include "panel/fake_client.hpp"
#include "platform/fake/fake_clock.hpp"
#include "platform/fake/fake_system.hpp"
#include "platform/fake/faulty_files.hpp"
#include "platform/fake/memory_keychain.hpp"
#include "platform/fake/recording_child_process.hpp"
#include "platform/fake/scripted_terminal.hpp"
#include "platform/posix/posix_files.hpp"

namespace vorrel::reliability {

// True in a build under AddressSanitizer, where peak memory and time say little: it keeps freed
// blocks in quarantine and makes every allocation cost several times more.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

using core::Json;
using core::Path;

// The test name of row `index` of a table: the index, then the row's name with every character
// but letters and digits written "_".
std::string testName(std::size_t index, const std::string& name);

enum class FaultMode { none, once, fromThenOn, crash };
const char* modeName(FaultMode mode);

class FaultPoints {
public:
    enum class Outcome { proceed, fail, crash };

    void arm(int k, FaultMode mode) {
        target_ = k;
        mode_ = mode;
    }
    void disarm() { mode_ = FaultMode::none; }
    int count() const { return count_; }
    // Counts one operation and says what becomes of it.
    Outcome at(const std::string& what);
    // Every operation counted, described, in order.
    std::vector<std::string> log;

private:
    int count_ = 0;
    int target_ = 0;
    FaultMode mode_ = FaultMode::none;
};

// The keychain seen by the agent: every mutation is a fault point. Remembers the fingerprint of
// every certificate an import brought in.
class CountingKeychain : public platform::Keychain {
public:
    CountingKeychain(platform::Keychain& inner, FaultPoints& points, std::set<std::string>& imported)
        : inner_(inner), points_(points), imported_(imported) {}
    CountingKeychain(const CountingKeychain&) = delete;
    CountingKeychain& operator=(const CountingKeychain&) = delete;

    int copyIdentities(std::vector<platform::IdentityRef>& identities) override { return inner_.copyIdentities(identities); }
    int copyCertificate(const platform::IdentityRef& identity, platform::CertificateRef& certificate) override {
        return inner_.copyCertificate(identity, certificate);
    }
    std::optional<std::string> commonName(const platform::CertificateRef& certificate) override {
        return inner_.commonName(certificate);
    }
    std::string certificateData(const platform::CertificateRef& certificate) override {
        return inner_.certificateData(certificate);
    }
    int copyPrivateKey(const platform::IdentityRef& identity, platform::KeyRef& key) override {
        return inner_.copyPrivateKey(identity, key);
    }
    int importPkcs12(std::string_view pkcs12, std::string_view passphrase, const platform::Access& access,
                     platform::ImportedItems& added) override;
    int deleteCertificate(const platform::CertificateRef& certificate) override;
    int deleteKey(const platform::KeyRef& key) override;
    int addCertificate(const platform::CertificateRef& certificate) override;
    int copyAccess(const platform::KeyRef& key, platform::Access& access) override { return inner_.copyAccess(key, access); }
    std::optional<int> setAccessWithPassword(const platform::KeyRef& key, const platform::Access& access,
                                             std::uint32_t length, const char* password) override;
    void setUserInteractionAllowed(bool allowed) override { inner_.setUserInteractionAllowed(allowed); }

private:
    // -36 (a failed I/O) for an injected failure; SimulatedCrash for an injected death.
    std::optional<int> fault(const std::string& what);

    platform::Keychain& inner_;
    FaultPoints& points_;
    std::set<std::string>& imported_;
};

// The fingerprints of the identities in a keychain, in its order.
std::vector<std::string> fingerprintsIn(platform::Keychain& keychain);

// What a run leaves behind: every file and directory under the root (mode, and bytes of files)
// and the keychain (identities and key access).
struct Snapshot {
    std::map<std::string, std::string> entries;  // path relative to the root → "dir 700" / "file 600 <bytes>"
    std::vector<std::string> keychain;
    bool operator==(const Snapshot&) const = default;
    std::optional<std::string> bytes(const std::string& path) const;
    // Differences to `other`, one line each (paths only), for failure messages.
    std::string diff(const Snapshot& other) const;
};

// Everything under `root`, and the keychain's identities and key access.
Snapshot snapshotOf(const Path& root, platform::fake::MemoryKeychain& store);

class World {
public:
    // Empties `root` and lays out home, system root and temporary directory under it.
    explicit World(const Path& root);
    ~World();
    World(const World&) = delete;
    World& operator=(const World&) = delete;

    // The Context of a new agent process; the previous one is dropped. Its terminal reads
    // `terminalInput` from the start.
    core::Context& newProcess();
    core::Context& process() { return *process_; }
    Snapshot snapshot();

    Path root;
    Path home;
    Path systemRoot;
    Path temporary;
    Path executable;
    Path support() const;
    Path configURL() const;
    Path chromeRoot() const;
    Path isolatedRoot() const;

    FaultPoints points;
    platform::posix::PosixFiles realFiles;
    platform::fake::FaultyFiles files{realFiles};
    platform::fake::MemoryKeychain store;
    std::set<std::string> imported;  // every certificate an import brought in
    platform::fake::RecordingChildProcess children;
    platform::fake::FakeProcessTable processes;
    platform::fake::FakeRunningApplications applications;
    platform::fake::FakeCodeSigning codeSigning;
    platform::fake::FakeClock clock{std::chrono::milliseconds(0)};
    panel::FakeClient panel;
    std::vector<std::string> terminalInput;
    std::unique_ptr<platform::fake::ScriptedTerminal> terminal;

    // A Chrome instance starts as a user or "open" starts it (program path, then `arguments`).
    std::int32_t startChrome(const std::vector<std::string>& arguments, std::optional<std::int32_t> pid = std::nullopt);
    // While set, Chrome rewrites the "Local State" of its data directory when it starts and when
    // it quits, as a real one does: compact, with its clean-exit flag, and at quit the profile it
    // showed as the last used and last active one. A missing or unparsable file is left alone.
    bool chromeRewritesLocalState = false;

private:
    std::unique_ptr<CountingKeychain> keychain_;
    void rewriteLocalState(std::int32_t pid, bool quit);

    std::unique_ptr<core::Context> process_;
    std::int32_t nextPid_ = 5000;
    std::map<std::int32_t, std::vector<std::string>> chromeArguments_;
};

// Test-side file helpers (outside the agent's Files).
void writeText(const Path& path, const std::string& bytes);

}  // namespace vorrel::reliability
