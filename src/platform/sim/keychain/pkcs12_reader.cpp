/*
 * Turns PKCS#12 bytes into a private key, its certificate and the remaining certificates as DER
 * strings, and answers small questions about single certificates. readPkcs12 parses the file,
 * checks its MAC, then opens each part in turn; collect gathers keys and certificates from the
 * bags into one Contents, and only after the last part is a certificate matched to the key.
 * OpenSSL objects live in Ptr while they are worked on, and callers receive plain strings. The
 * encoders return an empty string on failure, which their callers turn into a status or no value.
 */
#include "platform/sim/keychain/pkcs12_reader.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs12.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <climits>
#include <memory>
#include <optional>
#include <vector>

#include "core/ascii.hpp"
#include "platform/openssl/legacy_library_context.hpp"
#include "platform/keychain.hpp"

namespace vorrel::platform::sim {

namespace {

// One deleter for each OpenSSL type held in a Ptr. The stack overloads free the elements along
// with the stack, so a pointer borrowed from a stack is good only while its Ptr lives.
struct Free {
    void operator()(PKCS12* p) const { PKCS12_free(p); }
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(STACK_OF(X509) * p) const { sk_X509_pop_free(p, X509_free); }
    void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
    void operator()(STACK_OF(PKCS7) * p) const { sk_PKCS7_pop_free(p, PKCS7_free); }
    void operator()(STACK_OF(PKCS12_SAFEBAG) * p) const { sk_PKCS12_SAFEBAG_pop_free(p, PKCS12_SAFEBAG_free); }
};
template <class T>
using Ptr = std::unique_ptr<T, Free>;

// Given a null pointer, i2d_X509 allocates the buffer itself, so it has to be released with
// OPENSSL_free once the bytes are copied.
std::string certificateDer(X509* certificate) {
    unsigned char* bytes = nullptr;
    const int length = i2d_X509(certificate, &bytes);
    if (length <= 0) return {};
    std::string der(reinterpret_cast<char*>(bytes), static_cast<std::size_t>(length));
    OPENSSL_free(bytes);
    return der;
}

// readPkcs12 and certificatePublicKey both encode through here, so a key and its certificate give
// identical bytes and therefore the same sha256Hex, which the keychain uses as the key item's id.
std::string publicKeyDer(EVP_PKEY* key) {
    unsigned char* bytes = nullptr;
    const int length = i2d_PUBKEY(key, &bytes);
    if (length <= 0) return {};
    std::string der(reinterpret_cast<char*>(bytes), static_cast<std::size_t>(length));
    OPENSSL_free(bytes);
    return der;
}

// The key leaves OpenSSL's own memory once, into the caller's string; OpenSSL's copy is
// cleared before it is freed.
std::string privateKeyDer(EVP_PKEY* key) {
    Ptr<PKCS8_PRIV_KEY_INFO> info(EVP_PKEY2PKCS8(key));
    if (!info) return {};
    unsigned char* bytes = nullptr;
    const int length = i2d_PKCS8_PRIV_KEY_INFO(info.get(), &bytes);
    if (length <= 0) return {};
    std::string der(reinterpret_cast<char*>(bytes), static_cast<std::size_t>(length));
    OPENSSL_clear_free(bytes, static_cast<std::size_t>(length));
    return der;
}

Ptr<X509> parseCertificate(std::string_view der) {
    // d2i_X509 takes its length as a long, so a larger size is refused before the cast.
    if (der.empty() || der.size() > LONG_MAX) return nullptr;
    const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
    Ptr<X509> certificate(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
    // The decoder moves the cursor past what it read and accepts trailing bytes. An 800-byte
    // certificate followed by one more byte leaves the cursor at 800 of 801, and the input is
    // refused.
    if (certificate && cursor != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) return nullptr;
    return certificate;
}


std::optional<std::string> localKeyId(const PKCS12_SAFEBAG* bag) {
    const ASN1_TYPE* attribute = PKCS12_SAFEBAG_get0_attr(bag, NID_localKeyID);
    // The type is checked before the union is read; an attribute of another type counts as no id.
    if (attribute == nullptr || attribute->type != V_ASN1_OCTET_STRING) return std::nullopt;
    const ASN1_OCTET_STRING* value = attribute->value.octet_string;
    // The id is arbitrary bytes that may include zeros, so it is copied by length.
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                       static_cast<std::size_t>(ASN1_STRING_length(value)));
}

struct FoundCertificate {
    Ptr<X509> certificate;
    std::optional<std::string> keyId;
};

// Filled across all parts of the file, since the key and its certificate usually sit in different
// ones.
struct Contents {
    bool modern = false;  // some part is protected with PBES2
    Ptr<EVP_PKEY> key;
    std::optional<std::string> keyId;
    std::vector<FoundCertificate> certificates;
};

// Safe contents may nest; real files never go deeper than two levels.
constexpr int kMaxNesting = 4;

bool isPbes2(const X509_ALGOR* algorithm) { return algorithm != nullptr && OBJ_obj2nid(algorithm->algorithm) == NID_pbes2; }

// Every bag is opened once: each key derivation the file asks for is done a single time. The
// first key of the file is its key; a second one is ignored, as the keychain ignores it.

bool collect(const STACK_OF(PKCS12_SAFEBAG) * bags, const char* pass, int passLength, OSSL_LIB_CTX* library,
             Contents& found, int depth) {
    // The top call has depth 0, so levels 0 to 4 are read and a sixth level fails the whole file.
    if (depth > kMaxNesting) return false;
    for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
        const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, i);
        switch (PKCS12_SAFEBAG_get_nid(bag)) {
            case NID_keyBag:
            case NID_pkcs8ShroudedKeyBag: {
                // Leaves the switch, not the loop: later bags are still read. A further key is
                // skipped before decryption, so it neither costs a derivation nor affects the
                // modern flag.
                if (found.key) break;
                Ptr<PKCS8_PRIV_KEY_INFO> decrypted;
                const PKCS8_PRIV_KEY_INFO* info = PKCS12_SAFEBAG_get0_p8inf(bag);
                if (PKCS12_SAFEBAG_get_nid(bag) == NID_pkcs8ShroudedKeyBag) {
                    const X509_ALGOR* algorithm = nullptr;
                    X509_SIG_get0(PKCS12_SAFEBAG_get0_pkcs8(bag), &algorithm, nullptr);
                    found.modern = found.modern || isPbes2(algorithm);
                    decrypted.reset(PKCS8_decrypt_ex(PKCS12_SAFEBAG_get0_pkcs8(bag), pass, passLength, library, nullptr));
                    info = decrypted.get();
                }
                // Reached with null when decryption failed, for instance under a wrong pass phrase
                // in a file that has no MAC.
                if (info == nullptr) return false;
                // The key's own types are all the default provider's: its decoders are read in
                // the process's default context, whose caches the rest of the process keeps warm.
                found.key.reset(EVP_PKCS82PKEY_ex(info, nullptr, nullptr));
                if (!found.key) return false;
                found.keyId = localKeyId(bag);
                break;
            }
            case NID_certBag: {
                // Certificates of other types are passed over without failing the file.
                if (PKCS12_SAFEBAG_get_bag_nid(bag) != NID_x509Certificate) break;
                // The get1 call returns a certificate of our own, which therefore outlives the
                // bags.
                Ptr<X509> certificate(PKCS12_SAFEBAG_get1_cert(bag));
                if (!certificate) return false;
                found.certificates.push_back({std::move(certificate), localKeyId(bag)});
                break;
            }
            case NID_safeContentsBag:
                if (!collect(PKCS12_SAFEBAG_get0_safes(bag), pass, passLength, library, found, depth + 1)) return false;
                break;
            default:
                break;
        }
    }
    return true;
}

}  // namespace

Pkcs12Identity::~Pkcs12Identity() { wipe(privateKey); }

int readPkcs12(std::string_view file, std::string_view passphrase, Pkcs12Identity& contents, const Pkcs12Reading& reading) {
    // OpenSSL's error queue belongs to the thread. Failures expected here, such as the first MAC
    // attempt with an empty pass phrase, must not be taken for errors of a later call. Declared
    // first, it is destroyed last, after the objects below are freed.
    struct ClearErrors {
        ~ClearErrors() { ERR_clear_error(); }
    } clearErrors;
    if (file.empty() || file.size() > LONG_MAX) return kStatusDecode;
    const auto* cursor = reinterpret_cast<const unsigned char*>(file.data());
    Ptr<PKCS12> parsed(d2i_PKCS12(nullptr, &cursor, static_cast<long>(file.size())));
    // As with certificates, bytes left over after the structure make the file invalid.
    if (!parsed || cursor != reinterpret_cast<const unsigned char*>(file.data()) + file.size()) return kStatusDecode;

    // The integrity check tells a wrong pass phrase from a damaged file. An empty pass phrase
    // may have been encoded either as an empty string or as no bytes at all by the file's
    // writer; whichever opens the MAC also opens the contents.
    // An empty pass phrase is an empty string, never no pass phrase at all (that is tried below).
    const char* pass = passphrase.data() != nullptr ? passphrase.data() : "";
    int passLength = static_cast<int>(passphrase.size());
    // A file without a MAC skips this block, so a wrong pass phrase shows only when decryption
    // fails and is reported as kStatusDecode, not as reading.wrongPassphrase.
    if (PKCS12_mac_present(parsed.get())) {
        // Decided before the pass phrase is tried, so the answer is the same for a right and a
        // wrong one.
        if (!reading.modernForms) {
            const X509_ALGOR* digest = nullptr;
            PKCS12_get0_mac(nullptr, &digest, nullptr, nullptr, parsed.get());
            const int nid = digest == nullptr ? NID_undef : OBJ_obj2nid(digest->algorithm);
            if (nid != NID_sha1 && nid != NID_md5) return kStatusPkcs12VerifyFailure;
        }
        if (PKCS12_verify_mac(parsed.get(), pass, passLength) != 1) {
            if (!passphrase.empty() || PKCS12_verify_mac(parsed.get(), nullptr, 0) != 1) return reading.wrongPassphrase;
            // The contents must be decrypted with the form that opened the MAC: null with length 0
            // derives a different key than an empty string does.
            pass = nullptr;
        }
    }

    const platform::openssl::LegacyLibraryContext& library = platform::openssl::legacyLibraryContext();
    if (!library.ready()) return kStatusDecode;
    Contents found;
    Ptr<STACK_OF(PKCS7)> safes(PKCS12_unpack_authsafes(parsed.get()));
    if (!safes) return kStatusDecode;
    for (int i = 0; i < sk_PKCS7_num(safes.get()); ++i) {
        PKCS7* safe = sk_PKCS7_value(safes.get(), i);
        const int type = OBJ_obj2nid(safe->type);
        Ptr<STACK_OF(PKCS12_SAFEBAG)> bags;
        if (type == NID_pkcs7_data) {
            bags.reset(PKCS12_unpack_p7data(safe));
        } else if (type == NID_pkcs7_encrypted) {
            // Both pointers are optional in the parsed structure and are dereferenced below.
            if (safe->d.encrypted == nullptr || safe->d.encrypted->enc_data == nullptr) return kStatusDecode;
            const PKCS7_ENC_CONTENT* encrypted = safe->d.encrypted->enc_data;
            found.modern = found.modern || isPbes2(encrypted->algorithm);
            // The argument 1 has OpenSSL clear the decrypted buffer after decoding it, as it may
            // hold key material.
            bags.reset(static_cast<STACK_OF(PKCS12_SAFEBAG)*>(
                PKCS12_item_decrypt_d2i_ex(encrypted->algorithm, ASN1_ITEM_rptr(PKCS12_SAFEBAGS), pass, passLength,
                                           encrypted->enc_data, 1, library.get(), nullptr)));
        } else {
            // Parts of other types, such as those encrypted to a public key, are skipped.
            continue;
        }
        if (!bags || !collect(bags.get(), pass, passLength, library.get(), found, 0)) return kStatusDecode;
    }

    // Checked after the loop because any part, or a key bag inside one, may have set the flag.
    if (found.modern && !reading.modernForms) return kStatusDecode;

    // The certificate of the key: the one with the key's local key id, else the first whose
    // public key is the key's.
    if (!found.key) return kStatusDecode;
    // The size stands for "none chosen". With three certificates and a key id match on the second,
    // chosen becomes 1, which differs from 3, so the public key search below does not run.
    std::size_t chosen = found.certificates.size();
    if (found.keyId)
        for (std::size_t i = 0; i < found.certificates.size() && chosen == found.certificates.size(); ++i)
            if (found.certificates[i].keyId == found.keyId) chosen = i;
    for (std::size_t i = 0; i < found.certificates.size() && chosen == found.certificates.size(); ++i)
        if (EVP_PKEY_eq(X509_get0_pubkey(found.certificates[i].certificate.get()), found.key.get()) == 1) chosen = i;
    if (chosen == found.certificates.size()) return kStatusDecode;

    contents.certificate = certificateDer(found.certificates[chosen].certificate.get());
    contents.publicKey = publicKeyDer(found.key.get());
    contents.privateKey = privateKeyDer(found.key.get());
    contents.others.clear();
    // On failure the certificate and public key may stay filled, so callers must go by the status;
    // the private key is wiped at once.
    if (contents.certificate.empty() || contents.publicKey.empty() || contents.privateKey.empty()) {
        wipe(contents.privateKey);
        return kStatusDecode;
    }
    for (std::size_t i = 0; i < found.certificates.size(); ++i) {
        // Skipped by position, not by content: a second copy of the chosen certificate would still
        // be listed among the others.
        if (i == chosen) continue;
        std::string der = certificateDer(found.certificates[i].certificate.get());
        if (!der.empty()) contents.others.push_back(std::move(der));
    }
    return kStatusSuccess;
}

std::optional<std::string> certificatePublicKey(std::string_view der) {
    Ptr<X509> certificate = parseCertificate(der);
    if (!certificate) return std::nullopt;
    // Borrowed from the certificate, so it is not put in a Ptr; freeing it here would release it
    // twice.
    EVP_PKEY* key = X509_get0_pubkey(certificate.get());
    if (key == nullptr) return std::nullopt;
    std::string encoded = publicKeyDer(key);
    if (encoded.empty()) return std::nullopt;
    return encoded;
}

std::optional<std::string> certificateCommonName(std::string_view der) {
    Ptr<X509> certificate = parseCertificate(der);
    if (!certificate) return std::nullopt;
    X509_NAME* subject = X509_get_subject_name(certificate.get());
    int last = -1;
    // Each search resumes after the index given, and -1 starts from the beginning. For a subject
    // of C, CN, O, CN it yields 1, 3 and then a negative value, leaving last at 3.
    for (int index = -1; (index = X509_NAME_get_index_by_NID(subject, NID_commonName, index)) >= 0;) last = index;
    if (last < 0) return std::nullopt;
    unsigned char* text = nullptr;
    const int length = ASN1_STRING_to_UTF8(&text, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, last)));
    // Only a negative length is an error; an empty common name is returned as an empty string, not
    // as none.
    if (length < 0) return std::nullopt;
    std::string name(reinterpret_cast<char*>(text), static_cast<std::size_t>(length));
    OPENSSL_free(text);
    return name;
}

std::string sha256Hex(std::string_view bytes) {
    // Fetched once: a digest named by EVP_sha256() is looked up again at every use.
    // static-state: OpenSSL's SHA-256 implementation, the same for the whole process.
    static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // Success gives 32 bytes and so 64 hex digits. A failure sets the length to 0, which encodes
    // to an empty string, and the keychain does not accept that as an item id.
    if (sha256 == nullptr || EVP_Digest(bytes.data(), bytes.size(), digest, &length, sha256, nullptr) != 1) length = 0;
    return core::encodeHex(std::string_view(reinterpret_cast<const char*>(digest), length));
}

void wipe(std::string& secret) {
    // The bytes are overwritten before clear, which only resets the length. OPENSSL_cleanse is
    // used because a plain memset on memory about to be discarded may be optimized away.
    if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
    secret.clear();
}

}  // namespace vorrel::platform::sim
