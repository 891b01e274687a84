#pragma once
// A profile's "Preferences" as the agent reads and writes it: the whole document (every member
// it does not know is kept as it was) and the one part the agent changes, the certificate
// auto-selection rules (profile → content_settings → exceptions → auto_select_certificate →
// origin pattern → rule). Chrome keeps its preferences in memory and writes them back on its
// own, so a file is rewritten only while Chrome is closed and only over the bytes that were read.

#include <string>
#include <string_view>

#include "core/context.hpp"
#include "core/json.hpp"

namespace vorrel::chrome {

class Preferences {
public:
    // The document `document`; a value that is not an object counts as an empty object.
    explicit Preferences(core::Json document) : document_(core::object(std::move(document))) {}
    // The document of `bytes`. Fails with the parser's error.
    static Preferences parse(std::string_view bytes) { return Preferences(core::parseJson(bytes)); }

    // The rules by origin pattern; an empty object when a level on the way is missing or not an
    // object.
    const core::Json& rules() const;
    // The same for changing them: a level on the way that is missing or not an object becomes an
    // empty object; everything else stays as it was.
    core::Json& rules();

    // Compact, keys sorted at every level (Chrome's own layout is not kept).
    std::string serialize() const { return core::serialize(document_); }
    const core::Json& document() const { return document_; }
    core::Json takeDocument() { return std::move(document_); }

private:
    core::Json document_;
    core::Json noRules_ = core::Json::object();
};

// What rewriteIfUnchanged did.
enum class Rewrite {
    written,
    chromeRunning,  // nothing written: Chrome may hold the preferences in memory
    changed,        // nothing written: the file no longer holds the bytes it was read with
};

// Writes `replacement` over `file` (atomically, mode 600) when Chrome is not running and the
// file still holds exactly `expected`, checked right before the write. A replacement that
// the agent's own reading of a "Preferences" would refuse is never written: FileError, before
// anything else. Fails with the file error.
[[nodiscard]] Rewrite rewriteIfUnchanged(const core::Context& context, const core::Path& file, std::string_view expected,
                                         const std::string& replacement);

}  // namespace vorrel::chrome
