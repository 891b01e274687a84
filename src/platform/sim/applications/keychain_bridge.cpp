#include "platform/sim/applications/keychain_bridge.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "platform/posix/posix_files.hpp"
#include "platform/sim/keychain/sim_keychain.hpp"

namespace vorrel::platform::sim {

namespace {

// The exported file's pass phrase: it never leaves the database's folder and lives for one import.
constexpr const char* kExportPassphrase = "vorrel-keychain-bridge";

struct Output {
    int status = -1;
    std::string text;
};

// Runs a tool with its standard output captured (standard error goes with it, for the message
// of a failure); standard input is the null device.
Output capture(const std::vector<std::string>& command) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe: " + std::to_string(errno));
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        throw std::runtime_error("fork: " + std::to_string(errno));
    }
    if (pid == 0) {
        const int null = ::open("/dev/null", O_RDONLY);
        if (null >= 0) ::dup2(null, STDIN_FILENO);
        ::dup2(pipeFds[1], STDOUT_FILENO);
        ::dup2(pipeFds[1], STDERR_FILENO);
        std::vector<char*> argv;
        std::vector<std::string> words = command;
        for (auto& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    Output output;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(pipeFds[0], buffer, sizeof buffer);
        if (got > 0) {
            output.text.append(buffer, static_cast<std::size_t>(got));
        } else if (got == 0 || errno != EINTR) {
            break;
        }
    }
    ::close(pipeFds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    output.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return output;
}

Output mustRun(const std::vector<std::string>& command) {
    Output output = capture(command);
    if (output.status != 0) {
        std::string text = output.text.substr(0, 400);
        std::replace(text.begin(), text.end(), '\n', ' ');
        throw std::runtime_error(command.front() + " " + command.at(1) + " failed (" + std::to_string(output.status) +
                                 "): " + text);
    }
    return output;
}

std::string database(const Path& home) { return "sql:" + nssDatabaseOf(home).string(); }

std::string hex(const std::string& bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    for (unsigned char c : bytes) {
        text.push_back(kHex[c >> 4]);
        text.push_back(kHex[c & 0x0f]);
    }
    return text;
}

std::string sha256Hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 failed");
    return hex(std::string(reinterpret_cast<char*>(digest), length));
}

struct KeychainIdentity {
    std::string fingerprint;
    std::string certificateDer;
    std::string privateKeyDer;  // PKCS#8
};

// The identities of the keychain stand-in, read through its own interface; the private key is
// the key item's file of the store (the stand-in keeps no other form of it).
std::vector<KeychainIdentity> keychainIdentities(const Path& home) {
    posix::PosixFiles files;
    SimKeychain keychain(files, home);
    std::vector<IdentityRef> identities;
    const int status = keychain.copyIdentities(identities);
    if (status == kStatusItemNotFound) return {};
    if (status != kStatusSuccess) throw std::runtime_error("keychain listing failed: " + std::to_string(status));
    std::vector<KeychainIdentity> found;
    for (const auto& identity : identities) {
        CertificateRef certificate;
        KeyRef key;
        if (keychain.copyCertificate(identity, certificate) != kStatusSuccess ||
            keychain.copyPrivateKey(identity, key) != kStatusSuccess)
            continue;
        KeychainIdentity item;
        item.certificateDer = keychain.certificateData(certificate);
        item.fingerprint = sha256Hex(item.certificateDer);
        item.privateKeyDer = files.read(keychain.directory() / ("key-" + key.id + ".p8"));
        found.push_back(std::move(item));
    }
    return found;
}

template <typename T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* pointer) const { Free(pointer); }
};
template <typename T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, Deleter<T, Free>>;

void freeBags(STACK_OF(PKCS12_SAFEBAG) * bags) { sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free); }
void freeSafes(STACK_OF(PKCS7) * safes) { sk_PKCS7_pop_free(safes, PKCS7_free); }

// One PKCS#12 file holding every identity of `identities` under its nickname, for one pk12util
// run. It is a transfer file, made and removed within one run in the database's own folder
// (mode 700, the file 600), where the database itself keeps the keys under an empty password:
// certificates and keys go unencrypted, under the one-iteration MAC pk12util insists on.
std::string pkcs12Of(const std::vector<const KeychainIdentity*>& identities) {
    const auto need = [](bool done) {
        if (!done) throw std::runtime_error("PKCS#12 export failed");
    };
    Owned<STACK_OF(PKCS12_SAFEBAG), freeBags> ownedBags(sk_PKCS12_SAFEBAG_new_null());
    STACK_OF(PKCS12_SAFEBAG)* bags = ownedBags.get();
    need(bags != nullptr);
    for (const KeychainIdentity* identity : identities) {
        const auto* certificateBytes = reinterpret_cast<const unsigned char*>(identity->certificateDer.data());
        Owned<X509, X509_free> certificate(
            d2i_X509(nullptr, &certificateBytes, static_cast<long>(identity->certificateDer.size())));
        const auto* keyBytes = reinterpret_cast<const unsigned char*>(identity->privateKeyDer.data());
        Owned<EVP_PKEY, EVP_PKEY_free> key(
            d2i_AutoPrivateKey(nullptr, &keyBytes, static_cast<long>(identity->privateKeyDer.size())));
        if (!certificate || !key)
            throw std::runtime_error("keychain item " + identity->fingerprint + " does not decode");
        // The certificate's bag and the key's are paired by a local key id, as PKCS12_create does.
        unsigned char keyId[EVP_MAX_MD_SIZE];
        unsigned int keyIdLength = 0;
        need(X509_digest(certificate.get(), EVP_sha1(), keyId, &keyIdLength) == 1);
        const std::string nickname = kBridgedNicknamePrefix + identity->fingerprint;
        for (PKCS12_SAFEBAG* bag : {PKCS12_add_cert(&bags, certificate.get()), PKCS12_add_key(&bags, key.get(), 0, 0, -1, nullptr)}) {
            need(bag != nullptr && PKCS12_add_friendlyname(bag, nickname.c_str(), -1) == 1 &&
                 PKCS12_add_localkeyid(bag, keyId, static_cast<int>(keyIdLength)) == 1);
        }
    }
    Owned<STACK_OF(PKCS7), freeSafes> ownedSafes(sk_PKCS7_new_null());
    STACK_OF(PKCS7)* safes = ownedSafes.get();
    need(safes != nullptr && PKCS12_add_safe(&safes, bags, -1, 0, nullptr) == 1);
    Owned<PKCS12, PKCS12_free> bundle(PKCS12_add_safes(safes, 0));
    need(bundle != nullptr && PKCS12_set_mac(bundle.get(), kExportPassphrase, -1, nullptr, 0, 1, nullptr) == 1);
    unsigned char* bytes = nullptr;
    const int length = i2d_PKCS12(bundle.get(), &bytes);
    if (length <= 0) throw std::runtime_error("PKCS#12 encoding failed");
    std::string encoded(reinterpret_cast<char*>(bytes), static_cast<std::size_t>(length));
    OPENSSL_free(bytes);
    return encoded;
}

void ensureDatabase(const Path& home) {
    const Path folder = nssDatabaseOf(home);
    std::filesystem::create_directories(folder);
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
    if (!std::filesystem::exists(folder / "cert9.db"))
        mustRun({"certutil", "-N", "-d", database(home), "--empty-password"});
}

// A certificate certutil lists: its nickname, and whether the database holds its private key
// (certutil shows a "u" in its trust column then).
struct NssEntry {
    std::string nickname;
    bool withKey = false;
};

std::vector<NssEntry> nssListing(const Path& home) {
    const Output listing = mustRun({"certutil", "-L", "-d", database(home)});
    // "NICKNAME<spaces>TRUST<padding>" after two header lines and an empty one; the trust column
    // is the last word (a long nickname leaves a single space before it; a short trust such as
    // ",," is padded with spaces), the nickname may hold spaces.
    std::vector<NssEntry> entries;
    std::istringstream lines(listing.text);
    std::string line;
    int number = 0;
    while (std::getline(lines, line)) {
        if (++number <= 3) continue;
        line.erase(line.find_last_not_of(' ') + 1);
        const auto trust = line.find_last_of(' ');
        if (trust == std::string::npos) continue;
        const auto end = line.find_last_not_of(' ', trust);
        if (end == std::string::npos) continue;
        entries.push_back({line.substr(0, end + 1), line.find('u', trust) != std::string::npos});
    }
    return entries;
}

}  // namespace

Path nssDatabaseOf(const Path& home) { return home / ".pki/nssdb"; }

std::vector<std::string> nssNicknames(const Path& home) {
    std::vector<std::string> nicknames;
    for (auto& entry : nssListing(home)) nicknames.push_back(std::move(entry.nickname));
    return nicknames;
}

void addNssTrustAnchor(const Path& home, const std::string& nickname, const Path& caFile) {
    ensureDatabase(home);
    mustRun({"certutil", "-A", "-d", database(home), "-n", nickname, "-t", "C,,", "-i", caFile.string()});
}

BridgeResult bridgeKeychainToNss(const Path& home) {
    ensureDatabase(home);
    BridgeResult result;
    const auto identities = keychainIdentities(home);
    for (const auto& identity : identities) result.identities.push_back(identity.fingerprint);
    const auto inKeychain = [&](const std::string& fingerprint) {
        return std::find(result.identities.begin(), result.identities.end(), fingerprint) != result.identities.end();
    };

    // The bridged certificates in the database, with their keys and without (a key can be taken
    // out alone).
    const std::string prefix = kBridgedNicknamePrefix;
    std::vector<std::string> whole;
    for (const auto& entry : nssListing(home)) {
        if (entry.nickname.rfind(prefix, 0) != 0) continue;
        const std::string fingerprint = entry.nickname.substr(prefix.size());
        if (inKeychain(fingerprint)) {
            if (entry.withKey) whole.push_back(fingerprint);
            continue;
        }
        // -F takes the certificate with its key (a key another certificate uses stays); a
        // certificate without a key goes with -D, as one does where -F failed.
        if (!entry.withKey || capture({"certutil", "-F", "-d", database(home), "-n", entry.nickname}).status != 0)
            capture({"certutil", "-D", "-d", database(home), "-n", entry.nickname});
        result.removed.push_back(fingerprint);
    }

    // Removals first: NSS gives a certificate the nickname of one of the same subject it already
    // holds, so a renewal must find the certificate it replaces gone. A certificate there without
    // its key gets it back from the import.
    std::vector<const KeychainIdentity*> missing;
    for (const auto& identity : identities)
        if (std::find(whole.begin(), whole.end(), identity.fingerprint) == whole.end()) missing.push_back(&identity);
    if (missing.empty()) return result;
    const Path file = nssDatabaseOf(home) / (".import-" + std::to_string(::getpid()) + ".p12");
    Output imported;
    try {
        posix::PosixFiles files;
        files.writeAtomically(file, pkcs12Of(missing), 0600);
        imported = capture({"pk12util", "-i", file.string(), "-d", database(home), "-W", kExportPassphrase});
    } catch (...) {
        std::filesystem::remove(file);
        throw;
    }
    std::filesystem::remove(file);
    if (imported.status != 0) throw std::runtime_error("pk12util -i failed (" + std::to_string(imported.status) + ")");
    for (const auto* identity : missing) result.imported.push_back(identity->fingerprint);
    return result;
}

}  // namespace vorrel::platform::sim
