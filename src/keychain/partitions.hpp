#pragma once
// Keychain partition lists: the description of the partition entry of a key's access list is
// the hex text of an XML property list whose "Partitions" holds the partition identifiers.

#include <optional>
#include <string>
#include <string_view>

#include "core/ascii.hpp"
#include "core/context.hpp"

namespace vorrel::keychain {

// Fails with "authorization_error" (empty, over 65,536 characters, odd length, not hex).
std::string decodeHex(std::string_view text);
using core::encodeHex;
// The description with `partition` appended once to "Partitions". Fails with
// "authorization_error" or the property-list error.
std::string addingPartition(const std::string& description, const std::string& partition);
// The description of a fresh list holding only `partitions`.
std::string partitionDescription(const std::vector<std::string>& partitions);
std::optional<std::string> trustedApplicationData(const core::Context& context,
                                                  const platform::TrustedApplication& application);

}  // namespace vorrel::keychain
