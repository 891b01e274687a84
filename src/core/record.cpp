#include "core/record.hpp"

namespace vorrel::core {

Json readObject(platform::Files& files, const Path& path) { return object(parseJson(files.read(path))); }

void writeObject(platform::Files& files, const Json& value, const Path& path) {
    files.createDirectories(path.parent_path(), 0700);
    files.writeAtomically(path, serialize(value), 0600);
}

std::set<std::string> ownedCertificates(const Json& record) {
    std::set<std::string> owned;
    const Json* list = member(record, keys::kOwnedCertificates);
    if (list == nullptr || !list->is_array()) return owned;
    for (const Json& entry : *list) {
        if (!entry.is_string()) return {};
        owned.insert(entry.get<std::string>());
    }
    return owned;
}

const Json& ParsedDocument::parse(std::string bytes) {
    if (bytes_ && *bytes_ == bytes) return value_;
    bytes_.reset();
    value_ = object(parseJson(bytes));
    bytes_ = std::move(bytes);
    return value_;
}

}  // namespace vorrel::core
