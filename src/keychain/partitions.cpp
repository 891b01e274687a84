#include "keychain/partitions.hpp"

#include <algorithm>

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
        throw core::failure(core::ErrorCode::authorizationError);
    std::string bytes;
    bytes.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = nibble(text[i]);
        const int low = nibble(text[i + 1]);
        if (high < 0 || low < 0) throw core::failure(core::ErrorCode::authorizationError);
        bytes.push_back(static_cast<char>(high << 4 | low));
    }
    return bytes;
}

std::string addingPartition(const std::string& description, const std::string& partition) {
    const std::string decoded = decodeHex(description);
    core::Json root = core::parsePlist(decoded);
    if (!root.is_object()) root = core::Json::object();
    const core::Json* partitions = core::member(root, "Partitions");
    if (partitions == nullptr || !partitions->is_array() || partitions->empty() || partitions->size() > kMaxPartitions)
        throw core::failure(core::ErrorCode::authorizationError);
    std::vector<std::string> list;
    for (const core::Json& entry : *partitions) {
        if (!entry.is_string()) throw core::failure(core::ErrorCode::authorizationError);
        list.push_back(entry.get<std::string>());
    }
    if (std::find(list.begin(), list.end(), partition) == list.end()) list.push_back(partition);
    // Every other key of the dictionary stays as it was, with its type: the list is set in the
    // property list as read, not in a JSON copy of it.
    return encodeHex(core::plistWithStringList(decoded, "Partitions", list));
}

std::string partitionDescription(const std::vector<std::string>& partitions) {
    return encodeHex(core::plistXml(core::Json{{"Partitions", partitions}}));
}

std::optional<std::string> trustedApplicationData(const core::Context& context, const platform::TrustedApplication& application) {
    return context.os.codeSigning.applicationData(application);
}

}  // namespace vorrel::keychain
