#include "core/record.hpp"

namespace vorrel::core {

Json readObject(platform::Files& files, const Path& path) { return object(parseJson(files.read(path))); }

std::shared_ptr<const Json> readShared(platform::Files& files, const Path& path) {
    auto value = parseShared(files.read(path));
    return value->is_object() ? value : std::make_shared<const Json>(Json::object());
}

void writeObject(platform::Files& files, const Json& value, const Path& path) {
    files.createDirectories(path.parent_path(), 0700);
    files.writeAtomically(path, serialize(value), 0600);
}

}  // namespace vorrel::core
