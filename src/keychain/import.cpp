#include "keychain/import.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <optional>
#include <set>

#include "core/errors.hpp"
#include "keychain/code_identity.hpp"
#include "keychain/identities.hpp"
#include "keychain/key_access.hpp"
#include "keychain/pkcs12_work.hpp"

namespace vorrel::keychain {

namespace {

bool isBase64Character(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Standard Base64 exactly: groups of four, padding only at the end, no line breaks or other
// characters (OpenSSL's block decoder alone would skip white space). The size limit is
// checked on the text, before anything is decoded.
std::optional<std::string> decodePkcs12(const std::string& text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
    for (std::size_t i = 0; i < text.size() - padding; ++i)
        if (!isBase64Character(text[i])) return std::nullopt;
    const std::size_t decodedSize = text.size() / 4 * 3 - padding;
    if (decodedSize > kMaxPkcs12Bytes) return std::nullopt;
    if (text.empty()) return std::string();
    std::string bytes(text.size() / 4 * 3, '\0');
    const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                       reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (length < 0 || static_cast<std::size_t>(length) != bytes.size()) return std::nullopt;
    bytes.resize(decodedSize);
    return bytes;
}

bool listed(core::Context& context, const std::string& fingerprint) {
    for (const Identity& identity : identities(context))
        if (identity.fingerprint == fingerprint) return true;
    return false;
}

// The pass phrase exists in this call only; its copy is wiped however the call ends.
class Secret {
public:
    explicit Secret(std::string text) : text_(std::move(text)) {}
    ~Secret() { OPENSSL_cleanse(text_.data(), text_.size()); }
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    const std::string& text() const { return text_; }

private:
    std::string text_;
};

}  // namespace

bool importIdentity(core::Context& context, const core::Json& bundle) {
    const auto fingerprint = core::stringMember(bundle, "fingerprint");
    const core::Json* password = core::member(bundle, "password");
    const auto encoded = core::stringMember(bundle, "p12");
    if (!fingerprint || password == nullptr || !password->is_string() || !encoded) throw core::failure("certificate_error");
    const auto pkcs12 = decodePkcs12(*encoded);
    if (!pkcs12) throw core::failure("certificate_error");

    // An identity already there is reported as such before Chrome is looked at, so that a
    // Mac without Chrome still learns that nothing needs installing.
    if (listed(context, *fingerprint)) return false;

    const ChromeAuthorization chrome = chromeAuthorization(context);
    const platform::Access access = initialChromeAccess(context, chrome);

    const Secret passphrase(password->get<std::string>());
    // A file that would keep the key derivation busy for minutes is refused before it is opened.
    if (!pkcs12WorkWithinLimits(*pkcs12, passphrase.text())) throw core::failure("certificate_error");
    const std::set<std::string> before = fingerprints(context);
    if (context.os.keychain.importPkcs12(*pkcs12, passphrase.text(), access) != platform::kStatusSuccess)
        throw core::failure("keychain_error");
    // The file may carry another certificate than the bundle names. What it brought in is taken
    // out again: nobody owns it, Chrome may use its key, and a name it shares with an assigned
    // certificate would make Chrome's choice ambiguous for good.
    if (!listed(context, *fingerprint)) {
        for (const Identity& entry : identities(context))
            if (!before.contains(entry.fingerprint)) context.os.keychain.deleteCertificate(entry.certificate);
        throw core::failure("keychain_error");
    }
    return true;
}

}  // namespace vorrel::keychain
