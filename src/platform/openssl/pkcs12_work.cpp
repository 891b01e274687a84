// The work bound of PKCS#12 files, and their re-encoding for macOS 13 and 14, with OpenSSL on
// every platform (on a Mac, linked in): the keychain itself does not say what a file will cost
// before it is opened, and the Security framework writes no PKCS#12 file that keeps a key's
// pass phrase protection.

#include "keychain/pkcs12_work.hpp"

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
#include <string>

#include "platform/openssl/legacy_library_context.hpp"

namespace vorrel::keychain {

namespace {

struct Free {
    void operator()(PKCS12* p) const { PKCS12_free(p); }
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(STACK_OF(X509) * p) const { sk_X509_pop_free(p, X509_free); }
    void operator()(STACK_OF(PKCS7) * p) const { sk_PKCS7_pop_free(p, PKCS7_free); }
    void operator()(STACK_OF(PKCS12_SAFEBAG) * p) const { sk_PKCS12_SAFEBAG_pop_free(p, PKCS12_SAFEBAG_free); }
    void operator()(PBE2PARAM* p) const { PBE2PARAM_free(p); }
    void operator()(PBKDF2PARAM* p) const { PBKDF2PARAM_free(p); }
    void operator()(PBEPARAM* p) const { PBEPARAM_free(p); }
    void operator()(SCRYPT_PARAMS* p) const { SCRYPT_PARAMS_free(p); }
};
template <class T>
using Ptr = std::unique_ptr<T, Free>;

// Safe contents may nest; real files never go deeper than two levels.
constexpr int kMaxNesting = 4;

// The schemes macOS 13 and 14 read, at an ordinary cost (well inside the work bound), for the
// files re-encoded for them.
constexpr int kLegacyScheme = NID_pbe_WithSHA1And3_Key_TripleDES_CBC;
constexpr int kLegacyIterations = 2048;

struct ClearErrors {
    ~ClearErrors() { ERR_clear_error(); }
};

// A positive integer that fits; none otherwise (negative, zero, too large, missing).
std::optional<std::uint64_t> positive(const ASN1_INTEGER* value) {
    if (value == nullptr) return std::nullopt;
    std::uint64_t result = 0;
    if (ASN1_INTEGER_get_uint64(&result, value) != 1 || result == 0) return std::nullopt;
    return result;
}

template <class T>
Ptr<T> parameters(const X509_ALGOR* algorithm, const ASN1_ITEM* item) {
    if (algorithm->parameter == nullptr || algorithm->parameter->type != V_ASN1_SEQUENCE) return nullptr;
    return Ptr<T>(static_cast<T*>(ASN1_TYPE_unpack_sequence(item, algorithm->parameter)));
}

// What deriving the key of one encryption costs, in iterations; none when it cannot be told.
std::optional<std::uint64_t> derivationCost(const X509_ALGOR* algorithm) {
    if (algorithm == nullptr) return std::nullopt;
    const int nid = OBJ_obj2nid(algorithm->algorithm);
    if (nid == NID_pbes2) {
        Ptr<PBE2PARAM> scheme = parameters<PBE2PARAM>(algorithm, ASN1_ITEM_rptr(PBE2PARAM));
        if (!scheme || scheme->keyfunc == nullptr) return std::nullopt;
        const int function = OBJ_obj2nid(scheme->keyfunc->algorithm);
        if (function == NID_id_pbkdf2) {
            Ptr<PBKDF2PARAM> pbkdf2 = parameters<PBKDF2PARAM>(scheme->keyfunc, ASN1_ITEM_rptr(PBKDF2PARAM));
            if (!pbkdf2) return std::nullopt;
            return positive(pbkdf2->iter);
        }
        if (function == NID_id_scrypt) {
            Ptr<SCRYPT_PARAMS> scrypt = parameters<SCRYPT_PARAMS>(scheme->keyfunc, ASN1_ITEM_rptr(SCRYPT_PARAMS));
            if (!scrypt) return std::nullopt;
            const auto n = positive(scrypt->costParameter);
            const auto r = positive(scrypt->blockSize);
            const auto p = positive(scrypt->parallelizationParameter);
            if (!n || !r || !p || *n > UINT32_MAX || *r > UINT32_MAX || *p > UINT32_MAX) return std::nullopt;
            return *n * *r * *p;
        }
        return std::nullopt;
    }
    // The PKCS#12 and PKCS#5 v1 schemes carry {salt, iterations}.
    Ptr<PBEPARAM> pbe = parameters<PBEPARAM>(algorithm, ASN1_ITEM_rptr(PBEPARAM));
    if (!pbe) return std::nullopt;
    return positive(pbe->iter);
}


class Budget {
public:
    bool spend(std::optional<std::uint64_t> cost) {
        if (!cost || *cost > left_) return false;
        left_ -= *cost;
        return true;
    }

private:
    std::uint64_t left_ = kMaxPkcs12Iterations;
};

bool isPbes2(const X509_ALGOR* algorithm) { return algorithm != nullptr && OBJ_obj2nid(algorithm->algorithm) == NID_pbes2; }

bool bagsWithinLimits(const STACK_OF(PKCS12_SAFEBAG) * bags, Budget& budget, Pkcs12Survey& survey, int depth) {
    if (bags == nullptr) return true;
    if (depth > kMaxNesting) return false;
    for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
        const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, i);
        switch (PKCS12_SAFEBAG_get_nid(bag)) {
            case NID_pkcs8ShroudedKeyBag: {
                const X509_ALGOR* algorithm = nullptr;
                X509_SIG_get0(PKCS12_SAFEBAG_get0_pkcs8(bag), &algorithm, nullptr);
                survey.modern = survey.modern || isPbes2(algorithm);
                if (!budget.spend(derivationCost(algorithm))) return false;
                break;
            }
            case NID_certBag:
                ++survey.certificates;
                break;
            case NID_safeContentsBag:
                if (!bagsWithinLimits(PKCS12_SAFEBAG_get0_safes(bag), budget, survey, depth + 1)) return false;
                break;
            default:
                break;
        }
    }
    return true;
}

}  // namespace

Pkcs12Survey surveyPkcs12(std::string_view file, std::string_view passphrase) {
    const ClearErrors clearErrors;
    Pkcs12Survey survey;
    if (file.empty() || file.size() > LONG_MAX) return survey;
    const auto* cursor = reinterpret_cast<const unsigned char*>(file.data());
    Ptr<PKCS12> parsed(d2i_PKCS12(nullptr, &cursor, static_cast<long>(file.size())));
    if (!parsed) return survey;
    const auto refused = [&survey] {
        survey.withinLimits = false;
        return survey;
    };

    Budget budget;
    const platform::openssl::LegacyLibraryContext& library = platform::openssl::legacyLibraryContext();
    if (PKCS12_mac_present(parsed.get())) {
        const ASN1_INTEGER* iterations = nullptr;
        const X509_ALGOR* digest = nullptr;
        PKCS12_get0_mac(nullptr, &digest, nullptr, &iterations, parsed.get());
        const int nid = digest == nullptr ? NID_undef : OBJ_obj2nid(digest->algorithm);
        survey.modern = nid != NID_sha1 && nid != NID_md5;
        // An absent count means one iteration.
        if (!budget.spend(iterations == nullptr ? std::optional<std::uint64_t>(1) : positive(iterations))) return refused();
    }

    Ptr<STACK_OF(PKCS7)> safes(PKCS12_unpack_authsafes(parsed.get()));
    if (!safes) return survey;
    for (int i = 0; i < sk_PKCS7_num(safes.get()); ++i) {
        PKCS7* safe = sk_PKCS7_value(safes.get(), i);
        const int type = OBJ_obj2nid(safe->type);
        if (type == NID_pkcs7_data) {
            Ptr<STACK_OF(PKCS12_SAFEBAG)> bags(PKCS12_unpack_p7data(safe));
            if (!bagsWithinLimits(bags.get(), budget, survey, 0)) return refused();
        } else if (type == NID_pkcs7_encrypted) {
            if (safe->d.encrypted == nullptr || safe->d.encrypted->enc_data == nullptr) return survey;
            const PKCS7_ENC_CONTENT* encrypted = safe->d.encrypted->enc_data;
            survey.modern = survey.modern || isPbes2(encrypted->algorithm);
            if (!budget.spend(derivationCost(encrypted->algorithm))) return refused();
            Ptr<STACK_OF(PKCS12_SAFEBAG)> bags(static_cast<STACK_OF(PKCS12_SAFEBAG)*>(PKCS12_item_decrypt_d2i_ex(
                encrypted->algorithm, ASN1_ITEM_rptr(PKCS12_SAFEBAGS), passphrase.data() != nullptr ? passphrase.data() : "",
                static_cast<int>(passphrase.size()), encrypted->enc_data, 1, library.get(), nullptr)));
            if (!bagsWithinLimits(bags.get(), budget, survey, 0)) return refused();
        }
    }
    return survey;
}

bool pkcs12WorkWithinLimits(std::string_view file, std::string_view passphrase) {
    return surveyPkcs12(file, passphrase).withinLimits;
}

std::optional<core::Secret> legacyPkcs12(std::string_view file, std::string_view passphrase) {
    const ClearErrors clearErrors;
    if (file.empty() || file.size() > LONG_MAX || passphrase.find('\0') != std::string_view::npos) return std::nullopt;
    const auto* cursor = reinterpret_cast<const unsigned char*>(file.data());
    Ptr<PKCS12> parsed(d2i_PKCS12(nullptr, &cursor, static_cast<long>(file.size())));
    if (!parsed) return std::nullopt;

    core::Secret pass;
    pass.reserve(passphrase.size() + 1);
    pass.append(passphrase);
    pass.push_back('\0');
    EVP_PKEY* key = nullptr;
    X509* certificate = nullptr;
    STACK_OF(X509)* others = nullptr;
    const int opened = PKCS12_parse(parsed.get(), pass.data(), &key, &certificate, &others);
    // Freed (and, for the key, cleared by OpenSSL) however this ends.
    const Ptr<EVP_PKEY> ownedKey(key);
    const Ptr<X509> ownedCertificate(certificate);
    const Ptr<STACK_OF(X509)> ownedOthers(others);
    if (opened != 1 || key == nullptr || certificate == nullptr) return std::nullopt;

    // The certificate keeps its friendly name; PKCS12_create gives key and certificate the same
    // local key id, which is how the keychain pairs them.
    int nameLength = 0;
    const unsigned char* alias = X509_alias_get0(certificate, &nameLength);
    const std::string name = alias != nullptr && nameLength > 0 ? std::string(reinterpret_cast<const char*>(alias),
                                                                              static_cast<std::size_t>(nameLength))
                                                                : std::string();
    // The MAC is added separately: PKCS12_create's own uses OpenSSL's default digest (SHA-256).
    const Ptr<PKCS12> made(PKCS12_create_ex(pass.data(), name.empty() ? nullptr : name.c_str(), key, certificate, others,
                                            kLegacyScheme, kLegacyScheme, kLegacyIterations, -1, 0, nullptr, nullptr));
    if (!made || PKCS12_set_mac(made.get(), pass.data(), -1, nullptr, 0, kLegacyIterations, EVP_sha1()) != 1) return std::nullopt;

    unsigned char* bytes = nullptr;
    const int length = i2d_PKCS12(made.get(), &bytes);
    if (length <= 0) return std::nullopt;
    core::Secret encoded(std::string_view(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length)));
    OPENSSL_clear_free(bytes, static_cast<std::size_t>(length));
    return encoded;
}

}  // namespace vorrel::keychain
