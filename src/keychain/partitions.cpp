#include "keychain/partitions.hpp"

#include <cstdio>

#include "core/errors.hpp"
#include "core/plist.hpp"

namespace vorrel::keychain {

namespace {

constexpr std::size_t kMaxDescriptionCharacters = 65536;
constexpr std::size_t kMaxPartitions = 99;

int nibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string decodeHex(std::string_view text) {
    if (text.empty() || text.size() > kMaxDescriptionCharacters || text.size() % 2 != 0)
        throw core::failure("authorization_error");
    std::string bytes;
    bytes.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = nibble(text[i]);
        const int low = nibble(text[i + 1]);
        if (high < 0 || low < 0) throw core::failure("authorization_error");
        bytes.push_back(static_cast<char>(high << 4 | low));
    }
    return bytes;
}

std::string encodeHex(std::string_view bytes) {
    std::string text;
    text.reserve(2 * bytes.size());
    char pair[3];
    for (unsigned char byte : bytes) {
        std::snprintf(pair, sizeof pair, "%02x", byte);
        text += pair;
    }
    return text;
}

std::string addingPartition(const std::string& description, const std::string& partition) {
    core::Json root = core::parsePlist(decodeHex(description));
    if (!root.is_object()) root = core::Json::object();
    const core::Json* partitions = core::member(root, "Partitions");
    if (partitions == nullptr || !partitions->is_array() || partitions->empty() || partitions->size() > kMaxPartitions)
        throw core::failure("authorization_error");
    core::Json list = *partitions;
    bool present = false;
    for (const core::Json& entry : list) {
        if (!entry.is_string()) throw core::failure("authorization_error");
        present = present || entry.get_ref<const std::string&>() == partition;
    }
    if (!present) list.push_back(partition);
    // Every other key of the dictionary stays as it was.
    root["Partitions"] = std::move(list);
    return encodeHex(core::plistXml(root));
}

std::string partitionDescription(const std::vector<std::string>& partitions) {
    return encodeHex(core::plistXml(core::Json{{"Partitions", partitions}}));
}

std::optional<std::string> trustedApplicationData(core::Context& context, const platform::TrustedApplication& application) {
    return context.os.codeSigning.applicationData(application);
}

}  // namespace vorrel::keychain
