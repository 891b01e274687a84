/*
 * Turns the panel's answer into a Bundle: the text is parsed once into a wiping document, and
 * members are picked out by key, plain text by copy and secrets straight into a Secret.
 */
#include "panel/bundle.hpp"

#include "core/base64.hpp"
#include "core/json.hpp"

namespace vorrel::panel {

namespace {

// The result points into `object` and is valid only as long as that lives.
const core::WipingJson* stringMember(const core::WipingJson& object, const char* key) {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? &*found : nullptr;
}

std::optional<std::string> text(const core::WipingJson& object, const char* key) {
    const core::WipingJson* value = stringMember(object, key);
    if (value == nullptr) return std::nullopt;
    // Makes an ordinary string, which is not wiped when freed, so the pass phrase and file do not
    // pass through here.
    const auto& string = value->get_ref<const core::WipingString&>();
    return std::string(string.data(), string.size());
}

}  // namespace

Bundle Bundle::parse(std::string_view answer) {
    const core::WipingJson document = core::parseWipingJson(answer);
    Bundle bundle{text(document, "id"), text(document, "fingerprint"), text(document, "subjectCN"),
                  text(document, "issuerCN"), std::nullopt, std::nullopt};
    if (const core::WipingJson* password = stringMember(document, "password"))
        bundle.password.emplace(password->get_ref<const core::WipingString&>());
    if (const core::WipingJson* encoded = stringMember(document, "p12"))
        bundle.pkcs12 = core::decodeBase64Secret(encoded->get_ref<const core::WipingString&>(), kMaxPkcs12Bytes);
    return bundle;
}

}  // namespace vorrel::panel
