#pragma once
// Moving mapped profile folders into data directories of their own, with a journal, safely
// repeatable after any interruption. Never overwrites a folder.

#include <functional>
#include <map>
#include <string>

#include "core/context.hpp"

namespace vorrel::isolation {

// What isolateStores would refuse ("migration_error", or the file or parse failure of reading
// the journal or "Local State"), found without changing anything. Two ids that differ only in
// letter case are refused too: they would share one data directory.
void checkStores(platform::Files& files, const std::map<std::string, std::string>& mapping, const core::Path& source,
                 const core::Path& destination, const core::Path& journal);

// Fails with "migration_error" for every refusal, or with the file or parse failure.
void isolateStores(platform::Files& files, const std::map<std::string, std::string>& mapping, const core::Path& source,
                   const core::Path& destination, const core::Path& journal, const std::function<bool()>& isStopped);

}  // namespace vorrel::isolation
