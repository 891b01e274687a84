#include "keychain/import.hpp"

#include <optional>

#include "core/errors.hpp"
#include "core/macos_version.hpp"
#include "keychain/code_identity.hpp"
#include "keychain/identities.hpp"
#include "keychain/key_access.hpp"
#include "keychain/pkcs12_work.hpp"

namespace vorrel::keychain {

namespace {

bool listed(const core::Context& context, const std::string& fingerprint) {
    for (const Identity& identity : identities(context))
        if (identity.fingerprint == fingerprint) return true;
    return false;
}

bool created(const core::Context& context, const platform::ImportedItems& added, const std::string& fingerprint) {
    for (const platform::CertificateRef& certificate : added.certificates)
        if (sha(context.os.keychain.certificateData(certificate)) == fingerprint) return true;
    return false;
}

bool complete(const panel::Bundle& bundle) { return bundle.fingerprint && bundle.password && bundle.pkcs12; }

// The import of an identity that is not in the keychain yet, with its preparation.
bool importAbsent(const core::Context& context, const panel::Bundle& bundle, const PreparedImport& prepared) {
    if (prepared.failure) std::rethrow_exception(prepared.failure);
    const std::string& fingerprint = *bundle.fingerprint;
    platform::ImportedItems added;
    const std::string_view file = prepared.legacy ? prepared.legacy->view() : bundle.pkcs12->view();
    if (context.os.keychain.importPkcs12(file, bundle.password->view(), prepared.access, added) != platform::kStatusSuccess)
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
    if (!created(context, added, fingerprint) || !listed(context, fingerprint)) {
        for (const platform::KeyRef& key : added.keys) (void)context.os.keychain.deleteKey(key);
        for (const platform::CertificateRef& certificate : added.certificates)
            (void)context.os.keychain.deleteCertificate(certificate);
        throw core::failure(core::ErrorCode::keychainError);
    }
    return true;
}

}  // namespace

bool keychainReadsModernPkcs12(const core::Context& context) {
    const std::optional<core::MacosVersion> version = core::macosVersion(context.files(), context.systemRoot);
    return version && core::readsModernPkcs12(*version);
}

PreparedImport prepareImport(const core::Context& context, const panel::Bundle& bundle, const ChromeCheck& chrome) {
    PreparedImport prepared;
    if (!complete(bundle)) return prepared;  // refused by the import itself
    try {
        prepared.access = initialChromeAccess(context, chrome.authorization());
        const std::string_view pkcs12 = bundle.pkcs12->view();
        const std::string_view passphrase = bundle.password->view();
        // A file that would keep the key derivation busy for minutes is refused before it is
        // opened, and so is one that would leave more certificates in the keychain than an
        // identity and its chain: each would stay there, nobody's.
        const Pkcs12Survey survey = surveyPkcs12(pkcs12, passphrase);
        if (!survey.withinLimits || survey.certificates > kMaxPkcs12Certificates)
            throw core::failure(core::ErrorCode::certificateError);
        // A keychain that cannot read the file's form gets the same identity in one it reads,
        // made in memory. A file that the pass phrase does not open goes as it came, for the
        // keychain to refuse.
        if (survey.modern && !keychainReadsModernPkcs12(context)) prepared.legacy = legacyPkcs12(pkcs12, passphrase);
    } catch (const std::exception&) {
        prepared.failure = std::current_exception();
    }
    return prepared;
}

bool importIdentity(const core::Context& context, const panel::Bundle& bundle) {
    if (!complete(bundle)) throw core::failure(core::ErrorCode::certificateError);
    // An identity already there is reported as such before Chrome is looked at, so that a
    // Mac without Chrome still learns that nothing needs installing.
    if (listed(context, *bundle.fingerprint)) return false;
    return importAbsent(context, bundle, prepareImport(context, bundle, ChromeCheck::now(context)));
}

bool importIdentity(const core::Context& context, const panel::Bundle& bundle, const PreparedImport& prepared) {
    // A "p12" that is not standard Base64, or larger than the limit once decoded, reads as none.
    // The file re-encoded for the keychain may stand in for the file.
    if (!bundle.fingerprint || !bundle.password || (!bundle.pkcs12 && !prepared.legacy))
        throw core::failure(core::ErrorCode::certificateError);
    if (listed(context, *bundle.fingerprint)) return false;
    return importAbsent(context, bundle, prepared);
}

}  // namespace vorrel::keychain
