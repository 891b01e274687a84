#pragma once
// The agent's JSON files (the configuration record and the migration journal), and what one
// synchronization pass keeps of the documents it reads more than once.

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "platform/files.hpp"

namespace vorrel::core {

// The file's top-level object; a top-level list reads as an empty object. Fails with the
// file error or the parser's error.
Json readObject(platform::Files& files, const Path& path);

// Compact, sorted keys, atomic, mode 600 from the first byte; missing directories are created
// with mode 700. Fails with the file or serialisation error.
void writeObject(platform::Files& files, const Json& object, const Path& path);

// The last document read from one source, with its bytes: the same bytes again give the same
// value without parsing them again; any other bytes are parsed and replace it. Every read still
// gets all of the bytes and compares them. The value is the top-level object (a top-level list
// gives an empty object). Fails with the parser's error and then holds nothing.
class ParsedDocument {
public:
    const Json& parse(std::string bytes);
    // Reads the file; fails with the file error or as parse().
    const Json& read(platform::Files& files, const Path& path) { return parse(files.read(path)); }

private:
    std::optional<std::string> bytes_;
    Json value_;
};

// What one synchronization pass reads again and again, owned by the pass and gone with it: the
// record (before every profile and in each preauthorization), the plan (the same answer for
// every profile) and the fingerprints of the keychain's certificates (listed once per profile).
struct PassReads {
    ParsedDocument record;
    ParsedDocument plan;
    // Certificate DER bytes → fingerprint. Ordered by their bytes: two certificates differ
    // within their first few dozen bytes (the serial number), so a lookup compares little,
    // where hashing would read every byte.
    std::map<std::string, std::string, std::less<>> fingerprints;
};

}  // namespace vorrel::core
