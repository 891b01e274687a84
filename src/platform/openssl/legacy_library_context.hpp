#pragma once
// An OpenSSL library context with the default and the legacy provider, for reading PKCS#12
// files. OpenSSL 3 keeps the ciphers of older files (RC2, used with a 40-bit key by every writer
// before OpenSSL 3 and by Windows for the certificates) in its legacy provider; a context of
// their own lets such files open while the rest of the process keeps OpenSSL's defaults.

#include <openssl/crypto.h>
#include <openssl/provider.h>

namespace vorrel::platform::openssl {

class LegacyLibraryContext {
public:
    LegacyLibraryContext()
        : context_(OSSL_LIB_CTX_new()),
          default_(context_ ? OSSL_PROVIDER_load(context_, "default") : nullptr),
          legacy_(context_ ? OSSL_PROVIDER_load(context_, "legacy") : nullptr) {}
    ~LegacyLibraryContext() {
        if (legacy_) OSSL_PROVIDER_unload(legacy_);
        if (default_) OSSL_PROVIDER_unload(default_);
        OSSL_LIB_CTX_free(context_);
    }
    LegacyLibraryContext(const LegacyLibraryContext&) = delete;
    LegacyLibraryContext& operator=(const LegacyLibraryContext&) = delete;

    // Without the legacy provider the files that need it fail to decrypt, as they would anyway.
    bool ready() const { return context_ != nullptr && default_ != nullptr; }
    OSSL_LIB_CTX* get() const { return context_; }

private:
    OSSL_LIB_CTX* context_;
    OSSL_PROVIDER* default_;
    OSSL_PROVIDER* legacy_;
};

// The process's one such context, made on first use and kept: a new context for each file would
// load both providers again and fetch every algorithm anew, some milliseconds each time.
inline const LegacyLibraryContext& legacyLibraryContext() {
    // static-state: a library handle (OpenSSL's providers, loaded once), holding no data read.
    static const LegacyLibraryContext context;
    return context;
}

}  // namespace vorrel::platform::openssl
