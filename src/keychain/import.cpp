#include "keychain/import.hpp"

#include <optional>

#include "core/base64.hpp"
#include "core/errors.hpp"
#include "keychain/code_identity.hpp"
#include "keychain/identities.hpp"
#include "keychain/key_access.hpp"
#include "keychain/pkcs12_work.hpp"
#include "platform/crypto.hpp"

namespace vorrel::keychain {

namespace {

bool listed(core::Context& context, const std::string& fingerprint) {
    for (const Identity& identity : identities(context))
        if (identity.fingerprint == fingerprint) return true;
    return false;
}

bool created(core::Context& context, const platform::ImportedItems& added, const std::string& fingerprint) {
    for (const platform::CertificateRef& certificate : added.certificates)
        if (sha(context.os.keychain.certificateData(certificate)) == fingerprint) return true;
    return false;
}

// The pass phrase exists in this call only; its copy is wiped however the call ends.
class Secret {
public:
    explicit Secret(std::string text) : text_(std::move(text)) {}
    ~Secret() { platform::crypto::wipe(text_.data(), text_.size()); }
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
    if (!fingerprint || password == nullptr || !password->is_string() || !encoded) throw core::failure(core::ErrorCode::certificateError);
    // Standard Base64 exactly; the size limit is checked before anything is decoded.
    const auto pkcs12 = core::decodeBase64(*encoded, kMaxPkcs12Bytes);
    if (!pkcs12) throw core::failure(core::ErrorCode::certificateError);

    // An identity already there is reported as such before Chrome is looked at, so that a
    // Mac without Chrome still learns that nothing needs installing.
    if (listed(context, *fingerprint)) return false;

    const ChromeAuthorization chrome = chromeAuthorization(context);
    const platform::Access access = initialChromeAccess(context, chrome);

    const Secret passphrase(password->get<std::string>());
    // A file that would keep the key derivation busy for minutes is refused before it is opened.
    if (!pkcs12WorkWithinLimits(*pkcs12, passphrase.text())) throw core::failure(core::ErrorCode::certificateError);
    platform::ImportedItems added;
    if (context.os.keychain.importPkcs12(*pkcs12, passphrase.text(), access, added) != platform::kStatusSuccess)
        throw core::failure(core::ErrorCode::keychainError);
    // The file may carry another certificate than the bundle names. What this import brought in
    // is taken out again: nobody owns it, Chrome may use its key, and a name it shares with an
    // assigned certificate would make Chrome's choice ambiguous for good. Only what the import
    // created goes; an item that was there before stays as it was, also a certificate of the
    // user's whose key the file brought (without that key it is again what it was). The keys
    // go first: an interruption then leaves at most a certificate without a key, never a key
    // that turns a certificate of the user's into an identity.
    // The named certificate must be one this import created: the user's certificate without
    // its key, made an identity by the key of another certificate in the file, is still the
    // user's, and taking it for the agent's own would let a later retirement delete it.
    if (!created(context, added, *fingerprint) || !listed(context, *fingerprint)) {
        for (const platform::KeyRef& key : added.keys) (void)context.os.keychain.deleteKey(key);
        for (const platform::CertificateRef& certificate : added.certificates)
            (void)context.os.keychain.deleteCertificate(certificate);
        throw core::failure(core::ErrorCode::keychainError);
    }
    return true;
}

}  // namespace vorrel::keychain
