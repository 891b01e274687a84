#pragma once
// SimCodeSigning: a development stand-in for static code validation. A bundle counts as
// signed when it carries a signature manifest,
//   <bundle>/Contents/_CodeSignature/vorrel-signature.json =
//   {"anchor": "apple", "identifier": "com.google.Chrome", "team": "EQHXZ8M8AV",
//    "executable": "Contents/MacOS/Google Chrome", "digest": "<sha256 of that file, lowercase hex>"}
// and its signature is intact while the executable's digest still matches. A requirement
// text is parsed, not compared: clauses `anchor apple [generic]`, `identifier "X"` and
// `certificate leaf[subject.OU] = "T"`, joined by `and`; the bundle satisfies it when its
// manifest has anchor "apple" (if asked), identifier X and team T. It proves nothing about
// who made the bundle: anyone can write a manifest.
//
// Statuses of checkValidity (those of the Security framework): 0 valid; -67052 requirement
// not understood; -67068 no bundle at the path; -67062 no manifest (unsigned); -67061 manifest
// damaged or executable changed; -67050 requirement not satisfied.
//
// The agent's own signing information: code-directory hash = the raw SHA-256 of its own
// executable file (read once, at the first call), no team identifier (a local build), so its
// partition is "cdhash:" followed by that digest in hex. None when the file cannot be read.

#include <optional>
#include <string>

#include "platform/code_signing.hpp"
#include "platform/files.hpp"

namespace vorrel::platform::sim {

inline constexpr const char* kSignatureManifest = "Contents/_CodeSignature/vorrel-signature.json";

inline constexpr int kStatusCodeRequirementFailed = -67050;
inline constexpr int kStatusCodeRequirementInvalid = -67052;
inline constexpr int kStatusCodeSignatureFailed = -67061;
inline constexpr int kStatusCodeUnsigned = -67062;
inline constexpr int kStatusCodeNotFound = -67068;

class SimCodeSigning : public CodeSigning {
public:
    SimCodeSigning(Files& files, Path ownExecutable);

    // `bundle` is used as given; the caller maps system paths under its system root.
    int checkValidity(const Path& bundle, const std::string& requirement) override;
    // Available when something is at the path. Its identity data names the bundle's
    // identifier and team when its manifest gives them, else the path, so that two handles
    // for one bundle are equal.
    std::optional<TrustedApplication> trustedApplication(const Path& bundle) override;
    std::optional<std::string> applicationData(const TrustedApplication& application) override;
    std::optional<SigningInformation> ownSigningInformation() override;

    // Signs a bundle for the stand-in: writes its manifest (mode 644) with the digest of
    // `executable` (relative to the bundle) as it is now. Fails with FileError.
    static void sign(Files& files, const Path& bundle, const std::string& identifier, const std::string& team,
                     const std::string& executable, const std::string& anchor = "apple");

private:
    Files& files_;
    Path ownExecutable_;
    bool ownRead_ = false;
    std::optional<SigningInformation> own_;
};

}  // namespace vorrel::platform::sim
