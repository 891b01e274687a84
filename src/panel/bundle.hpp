#pragma once
// An identity bundle, the answer of "/bundle/" + profile id + "/" + certificate id, read once
// from the bytes of the answer. The pass phrase and the PKCS#12 file are Secrets; the bytes
// they came from are read in place and the parser leaves no copy of them (parseWipingJson).
//
// Members are read leniently: one that is missing or not a string is none. The caller decides
// what a missing member means (the import refuses a bundle without "p12" or "password").

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/secret.hpp"

namespace vorrel::panel {

// The largest PKCS#12 file accepted, decoded.
inline constexpr std::size_t kMaxPkcs12Bytes = 262144;

struct Bundle {
    std::optional<std::string> id;
    std::optional<std::string> fingerprint;
    std::optional<std::string> subjectCN;
    std::optional<std::string> issuerCN;
    std::optional<core::Secret> password;
    // The decoded "p12"; none when it is missing, not a string, not standard Base64 or larger
    // than kMaxPkcs12Bytes once decoded.
    std::optional<core::Secret> pkcs12;

    // Fails with the parser's error for bytes that are not JSON; a top-level list reads as an
    // empty object, as every answer of the panel does.
    static Bundle parse(std::string_view answer);
};

}  // namespace vorrel::panel
