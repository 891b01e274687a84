#pragma once
// The agent's JSON files: the configuration record and the migration journal.

#include "core/json.hpp"
#include "platform/files.hpp"

namespace vorrel::core {

// The file's top-level object; a top-level list reads as an empty object. Fails with the
// file error or the parser's error.
Json readObject(platform::Files& files, const Path& path);
// The same, for reading only: no copy is made of a record read before with the same bytes.
std::shared_ptr<const Json> readShared(platform::Files& files, const Path& path);

// Compact, sorted keys, atomic, mode 600 from the first byte; missing directories are created
// with mode 700. Fails with the file or serialisation error.
void writeObject(platform::Files& files, const Json& object, const Path& path);

}  // namespace vorrel::core
