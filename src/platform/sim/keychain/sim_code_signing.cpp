/*
 * Judges bundles by a JSON manifest stored inside them. checkValidity parses the requirement text
 * into lists of demands, reads the manifest, hashes the executable it names and then compares the
 * manifest's fields with the demands. sign writes the manifest that checkValidity later reads, and
 * both use sha256Hex, so their digests have the same form. trustedApplication derives an identity
 * string from the manifest or the path, and applicationData hands it back. The digest of the
 * agent's own executable is kept in the object after the first request.
 */
#include "platform/sim/keychain/sim_code_signing.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <vector>

#include "platform/sim/keychain/pkcs12_reader.hpp"

namespace vorrel::platform::sim {

namespace {

using Json = nlohmann::json;

// All demands hold together. Two different identifiers, or two different teams, can be parsed but
// no manifest satisfies them, since it has one of each.
struct Requirement {
    bool appleAnchor = false;
    std::vector<std::string> identifiers;
    std::vector<std::string> teams;
};

struct Token {
    enum Kind { word, string, equals } kind;
    std::string text;
};

// Dots and brackets count as word characters so that leaf[subject.OU] comes out as a single token.
// The cast is needed because isalnum is undefined for negative values.
bool isWordCharacter(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-' || c == '[' || c == ']';
}

// Splits the text into words, quoted strings and equals signs. One character outside these refuses
// the whole text; empty text gives an empty list, which parseRequirement refuses.
std::optional<std::vector<Token>> tokens(const std::string& text) {
    std::vector<Token> found;
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (std::isspace(static_cast<unsigned char>(c))) {
            ++i;
        } else if (c == '=') {
            found.push_back({Token::equals, "="});
            ++i;
        } else if (c == '"') {
            std::string value;
            for (++i;; ++i) {
                if (i >= text.size()) return std::nullopt;
                if (text[i] == '"') break;
                // A backslash takes the next character literally, so \" adds a quote without
                // ending the string and \n adds just the letter n.
                if (text[i] == '\\') {
                    if (++i >= text.size()) return std::nullopt;
                }
                value.push_back(text[i]);
            }
            ++i;
            found.push_back({Token::string, value});
        } else if (isWordCharacter(c)) {
            std::string value;
            while (i < text.size() && isWordCharacter(text[i])) value.push_back(text[i++]);
            found.push_back({Token::word, value});
        } else {
            return std::nullopt;
        }
    }
    return found;
}

// The subset of the code-requirement language the agent writes; anything else is refused
// rather than half understood.
std::optional<Requirement> parseRequirement(const std::string& text) {
    const auto list = tokens(text);
    if (!list || list->empty()) return std::nullopt;
    Requirement requirement;
    std::size_t i = 0;
    // Only an unquoted word matches, so "and" in quotes is never taken for the keyword. Past the
    // end of the list it answers false, which lets the callers test without a bounds check.
    auto isWord = [&](const char* word) {
        return i < list->size() && (*list)[i].kind == Token::word && (*list)[i].text == word;
    };
    auto value = [&]() -> std::optional<std::string> {
        if (i >= list->size() || (*list)[i].kind == Token::equals) return std::nullopt;
        return (*list)[i++].text;
    };
    // Each round reads one clause, then needs the end or an "and". For anchor apple generic and
    // identifier "X", i stands at 3 after the first clause, at 4 after "and", and at 6, the list's
    // size, after the second. A trailing "and" starts a round with no tokens left and is refused.
    for (;;) {
        if (isWord("anchor")) {
            ++i;
            if (!isWord("apple")) return std::nullopt;
            ++i;
            // Accepted and dropped: both forms of the anchor clause set the same flag.
            if (isWord("generic")) ++i;
            requirement.appleAnchor = true;
        } else if (isWord("identifier")) {
            ++i;
            if (i < list->size() && (*list)[i].kind == Token::equals) ++i;
            auto identifier = value();
            if (!identifier) return std::nullopt;
            requirement.identifiers.push_back(*identifier);
        } else if (isWord("certificate")) {
            ++i;
            if (!isWord("leaf[subject.OU]")) return std::nullopt;
            ++i;
            if (i >= list->size() || (*list)[i].kind != Token::equals) return std::nullopt;
            ++i;
            auto team = value();
            if (!team) return std::nullopt;
            requirement.teams.push_back(*team);
        } else {
            return std::nullopt;
        }
        if (i == list->size()) return requirement;
        if (!isWord("and")) return std::nullopt;
        ++i;
    }
}

struct Manifest {
    std::string anchor, identifier, team, executable, digest;
};

std::optional<Manifest> readManifest(Files& files, const Path& bundle) {
    try {
        const Json value = Json::parse(files.read(bundle / kSignatureManifest));
        Manifest manifest;
        // The pairs hold pointers to the manifest's members, so the loop fills it in place. All
        // five keys must be present as strings; further keys are ignored.
        for (auto [key, field] : {std::pair{"anchor", &manifest.anchor}, std::pair{"identifier", &manifest.identifier},
                                  std::pair{"team", &manifest.team}, std::pair{"executable", &manifest.executable},
                                  std::pair{"digest", &manifest.digest}}) {
            auto found = value.find(key);
            if (found == value.end() || !found->is_string()) return std::nullopt;
            *field = found->get<std::string>();
        }
        return manifest;
    } catch (const FileError&) {
        return std::nullopt;
    } catch (const Json::exception&) {
        return std::nullopt;
    }
}

// The executable the manifest names, refused when it would lie outside the bundle.
std::optional<Path> executableIn(Files& files, const Path& bundle, const std::string& relative) {
    const Path path = Path(relative).lexically_normal();
    // Normalizing first exposes a path that climbs out: Contents/../../x becomes ../x and is
    // refused here.
    if (relative.empty() || path.is_absolute() || path.empty() || *path.begin() == "..") return std::nullopt;
    const Path root = files.resolveSymlinks(bundle);
    const Path resolved = files.resolveSymlinks(bundle / path);
    // Links are resolved on both sides and the paths compared by component, so /A.app2/x does not
    // pass as lying in /A.app, as it would by string prefix. Something must remain after the root,
    // so the bundle itself is refused.
    const auto [rootEnd, resolvedAt] = std::mismatch(root.begin(), root.end(), resolved.begin(), resolved.end());
    if (rootEnd != root.end() || resolvedAt == resolved.end()) return std::nullopt;
    return resolved;
}

}  // namespace

// files is kept by reference and must outlive this object. ownExecutable is not opened until
// ownSigningInformation is first called.
SimCodeSigning::SimCodeSigning(Files& files, Path ownExecutable) : files_(files), ownExecutable_(std::move(ownExecutable)) {}

int SimCodeSigning::checkValidity(const Path& bundle, const std::string& requirementText) {
    // Parsed before the bundle is looked at, so a bad requirement gives the same status whether or
    // not the bundle exists.
    const auto requirement = parseRequirement(requirementText);
    if (!requirement) return kStatusCodeRequirementInvalid;
    if (!files_.isDirectory(bundle)) return kStatusCodeNotFound;
    if (!files_.exists(bundle / kSignatureManifest)) return kStatusCodeUnsigned;
    const auto manifest = readManifest(files_, bundle);
    if (!manifest) return kStatusCodeSignatureFailed;
    const auto executable = executableIn(files_, bundle, manifest->executable);
    if (!executable) return kStatusCodeSignatureFailed;
    try {
        if (sha256Hex(files_.read(*executable, kMaxExecutableBytes)) != manifest->digest) return kStatusCodeSignatureFailed;
    } catch (const FileError&) {
        return kStatusCodeSignatureFailed;
    }
    // Reached only once the digest matches, so a changed executable is reported as such even if
    // the requirement would fail too.
    if (requirement->appleAnchor && manifest->anchor != "apple") return kStatusCodeRequirementFailed;
    for (const auto& identifier : requirement->identifiers)
        if (manifest->identifier != identifier) return kStatusCodeRequirementFailed;
    for (const auto& team : requirement->teams)
        if (manifest->team != team) return kStatusCodeRequirementFailed;
    return 0;
}

std::optional<TrustedApplication> SimCodeSigning::trustedApplication(const Path& bundle) {
    if (!files_.exists(bundle)) return std::nullopt;
    // The two prefixes differ, so an identity made from a path cannot equal one made from a
    // manifest. Identifier a.b with team T gives vorrel-sim-application:a.b/T. Normalizing the
    // path makes /x/./B.app and /x/B.app equal.
    std::string identity;
    if (const auto manifest = readManifest(files_, bundle); manifest && !manifest->identifier.empty())
        identity = "vorrel-sim-application:" + manifest->identifier + "/" + manifest->team;
    else
        identity = "vorrel-sim-application-path:" + bundle.lexically_normal().string();
    return TrustedApplication{bundle, identity};
}

std::optional<std::string> SimCodeSigning::applicationData(const TrustedApplication& application) {
    if (application.identity.empty()) return std::nullopt;
    return application.identity;
}

std::optional<SigningInformation> SimCodeSigning::ownSigningInformation() {
    if (!ownRead_) {
        // Set before the read, so a failure is remembered as well and later calls return nothing
        // without trying again.
        ownRead_ = true;
        try {
            const std::string bytes = files_.read(ownExecutable_, kMaxExecutableBytes);
            unsigned char digest[EVP_MAX_MD_SIZE];
            unsigned int length = 0;
            // Holds the raw digest bytes, unlike the hex in the manifest; the explicit length
            // keeps zero bytes in it.
            if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) == 1)
                own_ = SigningInformation{std::string(reinterpret_cast<char*>(digest), length), std::nullopt};
        } catch (const FileError&) {
            own_.reset();
        }
    }
    return own_;
}

void SimCodeSigning::sign(Files& files, const Path& bundle, const std::string& identifier, const std::string& team,
                          const std::string& executable, const std::string& anchor) {
    // The executable is read while this value is built, so a read that throws leaves an existing
    // manifest untouched. Once the executable changes, the bundle has to be signed again.
    const Json manifest = {{"anchor", anchor},
                           {"identifier", identifier},
                           {"team", team},
                           {"executable", executable},
                           {"digest", sha256Hex(files.read(bundle / executable, kMaxExecutableBytes))}};
    const Path path = bundle / kSignatureManifest;
    files.createDirectories(path.parent_path(), 0755);
    files.writeAtomically(path, manifest.dump(), 0644);
}

}  // namespace vorrel::platform::sim
