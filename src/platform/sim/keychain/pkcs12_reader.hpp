#pragma once
// PKCS#12 files and certificates read with OpenSSL, shared by the keychain stand-ins (the
// file-backed store and the in-memory test fake) so that both open real files alike.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/macos_version.hpp"
#include "platform/keychain.hpp"

namespace vorrel::platform::sim {

// How the keychain of one macOS version reads PKCS#12 files. Up to macOS 14 the keychain's own
// decoder reads only the PKCS#12 PBE schemes with a SHA-1 or MD5 MAC, and reports a wrong pass
// phrase (and a MAC it cannot compute) as a failed MAC check, -25264; from 15 it reads OpenSSL
// 3's default form too and answers a wrong pass phrase with -25293.
struct Pkcs12Reading {
    bool modernForms = true;
    int wrongPassphrase = kStatusAuthFailed;
};
// The reading of `version`; a Mac whose version cannot be read is taken for the oldest the
// agent supports (13), the one that reads least.
inline Pkcs12Reading pkcs12ReadingOf(const std::optional<core::MacosVersion>& version) {
    if (version && core::readsModernPkcs12(*version)) return {true, kStatusAuthFailed};
    return {false, kStatusPkcs12VerifyFailure};
}

// What one PKCS#12 file holds. The private key is wiped when the object ends; copies are not
// allowed so that it exists in one place only.
struct Pkcs12Identity {
    Pkcs12Identity() = default;
    Pkcs12Identity(const Pkcs12Identity&) = delete;
    Pkcs12Identity& operator=(const Pkcs12Identity&) = delete;
    ~Pkcs12Identity();

    std::string certificate;               // DER of the certificate that belongs to the key
    std::vector<std::string> others;       // DER of the file's other certificates (its chain)
    std::string publicKey;                 // SubjectPublicKeyInfo DER of the key
    std::string privateKey;                // PKCS#8 DER, secret
};

// Decrypts `file` with `passphrase` as `reading` says. 0 with `contents` filled;
// `reading.wrongPassphrase` when the pass phrase does not open the file; -26275 when the bytes
// are no PKCS#12 file, are damaged, or hold no key with its certificate. Without modern forms,
// a MAC other than SHA-1 or MD5 answers -25264 whatever the pass phrase, and contents
// protected with PBES2 behind a SHA-1 MAC -26275. The pass phrase is only read, never copied.
int readPkcs12(std::string_view file, std::string_view passphrase, Pkcs12Identity& contents,
               const Pkcs12Reading& reading = {});

// The SubjectPublicKeyInfo DER of a certificate's key, encoded the way readPkcs12 encodes
// `publicKey`, so that a certificate and a key can be matched; none for bytes that are no
// certificate.
std::optional<std::string> certificatePublicKey(std::string_view der);

// The subject's common name, the last one when there are several (as the Security framework
// reports it); none when the subject has none or the bytes are no certificate.
std::optional<std::string> certificateCommonName(std::string_view der);

// SHA-256 in lowercase hex (empty when OpenSSL offers none); names items of the stand-ins by
// their content.
std::string sha256Hex(std::string_view bytes);

// Overwrites a secret's bytes with zeros and empties it.
void wipe(std::string& secret);

}  // namespace vorrel::platform::sim
