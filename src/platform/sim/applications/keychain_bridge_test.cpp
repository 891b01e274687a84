// The keychain bridge on a real NSS database, checked with NSS's own tools (certutil, pk12util):
// after a run, the database holds exactly the keychain stand-in's identities, each with its key,
// and what the user put there beside them.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <vector>

#include "platform/posix/posix_files.hpp"
#include "platform/sim/applications/keychain_bridge.hpp"
#include "platform/sim/keychain/sim_keychain.hpp"
#include "testing/pki.hpp"
#include "testing/temp_dir.hpp"

namespace vorrel::platform::sim {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

bool onPath(const std::string& tool) {
    return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// A command's standard output (standard error dropped); the test fails when it fails.
std::string output(const std::string& command) {
    std::string text;
    FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
    if (pipe == nullptr) {
        ADD_FAILURE() << "popen: " << command;
        return text;
    }
    char buffer[4096];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, got);
    EXPECT_EQ(::pclose(pipe), 0) << command;
    return text;
}

std::string rightTrimmed(std::string text) {
    text.erase(text.find_last_not_of(" \r") + 1);
    return text;
}

class KeychainBridgeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        authority = new testing::TestAuthority("Bridge Test Issuer");
        for (const char* name : {"a", "b", "c", "mine"}) people[name] = authority->issueClient(name);
        people["a2"] = authority->issueClient("a2", &people["a"]);  // a's key, another certificate
        people["a renewed"] = authority->issueClient("a");           // a's subject, another key
    }
    static void TearDownTestSuite() {
        people.clear();
        delete authority;
        authority = nullptr;
    }
    void SetUp() override {
        if (!onPath("certutil") || !onPath("pk12util"))
            GTEST_SKIP() << "the NSS tools are not installed (Debian package libnss3-tools)";
        freshHome();
    }
    // A new home whose database holds what the user keeps there beside the bridged identities: a
    // trust anchor and an identity of their own.
    void freshHome() {
        homeDir.emplace();
        const fs::path caFile = home() / "ca.pem";
        testing::writeFile(caFile, authority->certificatePem());
        addNssTrustAnchor(home(), "Bridge Test Issuer", caFile);
        const fs::path own = home() / "mine.p12";
        testing::writeFile(own, testing::pkcs12(people["mine"], "own"));
        output("pk12util -i '" + own.string() + "' -d " + database() + " -W own");
    }

    const fs::path& home() const { return homeDir->path(); }
    std::string database() const { return "sql:" + nssDatabaseOf(home()).string(); }
    static std::string fingerprint(const char* name) { return people.at(name).fingerprint; }
    static std::vector<std::string> fingerprints(const std::vector<const char*>& names) {
        std::vector<std::string> found;
        for (const char* name : names) found.push_back(fingerprint(name));
        return found;
    }

    // Makes the keychain stand-in hold exactly `names`: missing ones imported, others' certificates
    // deleted (a key a remaining certificate uses stays, as the keychain keeps it).
    void keychainHolds(const std::vector<const char*>& names) {
        posix::PosixFiles files;
        SimKeychain keychain(files, home());
        std::vector<IdentityRef> identities;
        keychain.copyIdentities(identities);
        std::set<std::string> held;
        for (const auto& identity : identities) {
            CertificateRef certificate;
            ASSERT_EQ(keychain.copyCertificate(identity, certificate), kStatusSuccess);
            const std::string itsFingerprint = testing::sha256Hex(keychain.certificateData(certificate));
            const auto wanted = fingerprints(names);
            if (std::find(wanted.begin(), wanted.end(), itsFingerprint) == wanted.end())
                ASSERT_EQ(keychain.deleteCertificate(certificate), kStatusSuccess);
            else
                held.insert(itsFingerprint);
        }
        const Access access{"descriptor", {AclEntry{{kAuthorizationSign}, std::vector<std::string>{"chrome"}, "d", 0}}};
        for (const char* name : names) {
            if (held.count(fingerprint(name)) != 0) continue;
            ImportedItems added;
            ASSERT_EQ(keychain.importPkcs12(testing::pkcs12(people.at(name), "pass", testing::Pkcs12Form::tripleDes),
                                            "pass", access, added),
                      kStatusSuccess);
        }
    }

    // The certificates certutil lists, by nickname, each with whether its key is there ("u").
    std::map<std::string, bool> listing() {
        std::map<std::string, bool> entries;
        std::istringstream lines(output("certutil -L -d " + database()));
        std::string line;
        for (int number = 1; std::getline(lines, line); ++number) {
            line = rightTrimmed(line);
            const auto space = line.find_last_of(' ');
            if (number <= 3 || space == std::string::npos) continue;
            entries[rightTrimmed(line.substr(0, space))] = line.find('u', space) != std::string::npos;
        }
        return entries;
    }
    // The key ids certutil lists, by nickname.
    std::map<std::string, std::string> keys() {
        std::map<std::string, std::string> found;
        std::istringstream lines(output("certutil -K -d " + database()));
        std::string line;
        while (std::getline(lines, line)) {
            std::istringstream words(line);
            std::string index, type, id, nickname;
            if (line.rfind("<", 0) != 0 || !(words >> index >> index >> type >> id)) continue;
            std::getline(words >> std::ws, nickname);
            found[rightTrimmed(nickname)] = id;
        }
        return found;
    }
    static std::string nickname(const char* name) { return kBridgedNicknamePrefix + fingerprint(name); }
    // Takes the key of `name`'s bridged certificate out of the database, the certificate staying.
    void nssLosesKeyOf(const char* name) {
        const auto id = keys().at(nickname(name));
        output("certutil -F -d " + database() + " -k " + id);
        ASSERT_FALSE(listing().at(nickname(name)));
    }
    // The fingerprints of the bridged certificates, sorted; each must have its key.
    std::vector<std::string> bridgedWithKeys() {
        std::vector<std::string> bridged;
        const std::string prefix = kBridgedNicknamePrefix;
        for (const auto& [name, withKey] : listing()) {
            if (name.rfind(prefix, 0) != 0) continue;
            EXPECT_TRUE(withKey) << name << " has no key";
            bridged.push_back(name.substr(prefix.size()));
        }
        return bridged;
    }
    std::vector<std::string> leftoverFiles() {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(nssDatabaseOf(home())))
            if (entry.path().extension() == ".p12") found.push_back(entry.path().filename());
        return found;
    }

    static inline testing::TestAuthority* authority = nullptr;
    static inline std::map<std::string, testing::TestIdentity> people;
    std::optional<TempDir> homeDir;
};

std::vector<std::string> sorted(std::vector<std::string> items) {
    std::sort(items.begin(), items.end());
    return items;
}

struct Launch {
    const char* name;
    std::vector<const char*> before;  // the keychain at the previous launch, bridged then
    std::vector<const char*> lostKeys;  // bridged identities whose key left the database since
    std::vector<const char*> now;     // the keychain at this launch
    std::vector<const char*> imported;
    std::vector<const char*> removed;
};

TEST_F(KeychainBridgeTest, DatabaseEndsWithExactlyTheKeychainsIdentitiesAndKeepsTheUsersOwnEntries) {
    const Launch launches[] = {
        {"first launch", {}, {}, {"a", "b"}, {"a", "b"}, {}},
        {"nothing changed", {"a", "b"}, {}, {"a", "b"}, {}, {}},
        {"one installed, one retired", {"a", "b"}, {}, {"b", "c"}, {"c"}, {"a"}},
        {"all retired", {"a", "b"}, {}, {}, {}, {"a", "b"}},
        {"renewal on the same key", {"a"}, {}, {"a2"}, {"a2"}, {"a"}},
        {"renewal for the same subject", {"a"}, {}, {"a renewed"}, {"a renewed"}, {"a"}},
        {"one of two on a shared key retired", {"a", "a2"}, {}, {"a2"}, {}, {"a"}},
        {"retired one whose key already left", {"a", "b"}, {"a"}, {"b"}, {}, {"a"}},
        {"kept one whose key left comes back whole", {"a", "b"}, {"a"}, {"a", "b"}, {"a"}, {}},
    };
    for (const auto& launch : launches) {
        SCOPED_TRACE(launch.name);
        freshHome();
        keychainHolds(launch.before);
        ASSERT_EQ(sorted(bridgeKeychainToNss(home()).imported), sorted(fingerprints(launch.before)));
        for (const char* name : launch.lostKeys) nssLosesKeyOf(name);
        keychainHolds(launch.now);

        const BridgeResult result = bridgeKeychainToNss(home());
        EXPECT_EQ(sorted(result.identities), sorted(fingerprints(launch.now)));
        EXPECT_EQ(sorted(result.imported), sorted(fingerprints(launch.imported)));
        EXPECT_EQ(sorted(result.removed), sorted(fingerprints(launch.removed)));
        EXPECT_EQ(bridgedWithKeys(), sorted(fingerprints(launch.now)));
        const auto entries = listing();
        EXPECT_EQ(entries.count("Bridge Test Issuer"), 1u);
        EXPECT_TRUE(entries.count("mine") == 1 && entries.at("mine")) << "the user's own identity lost";
        EXPECT_TRUE(leftoverFiles().empty());
        // A later launch finds nothing to do.
        const BridgeResult again = bridgeKeychainToNss(home());
        EXPECT_TRUE(again.imported.empty() && again.removed.empty());
    }
}

TEST_F(KeychainBridgeTest, FailedImportNamesTheIdentityLeavesNoCertificateWithoutItsKeyAndClosesTheDatabase) {
    keychainHolds({"a"});
    // The keychain item's key no longer decodes.
    posix::PosixFiles files;
    SimKeychain keychain(files, home());
    std::vector<IdentityRef> identities;
    ASSERT_EQ(keychain.copyIdentities(identities), kStatusSuccess);
    KeyRef key;
    ASSERT_EQ(keychain.copyPrivateKey(identities.at(0), key), kStatusSuccess);
    const fs::path keyFile = keychain.directory() / ("key-" + key.id + ".p8");
    const std::string keyBytes = files.read(keyFile);
    testing::writeFile(keyFile, "not a key");

    try {
        bridgeKeychainToNss(home());
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find(fingerprint("a")), std::string::npos) << error.what();
    }
    EXPECT_TRUE(bridgedWithKeys().empty());

    // The failed run let go of the database: the next one, the key mended, brings the identity.
    testing::writeFile(keyFile, keyBytes);
    EXPECT_EQ(bridgeKeychainToNss(home()).imported, fingerprints({"a"}));
    EXPECT_EQ(bridgedWithKeys(), fingerprints({"a"}));
}

}  // namespace
}  // namespace vorrel::platform::sim
