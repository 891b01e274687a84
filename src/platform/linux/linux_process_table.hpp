#pragma once
#include "platform/files.hpp"
#include "platform/process_table.hpp"

namespace vorrel::platform::linuxos {

// Builds the KERN_PROCARGS2 layout from /proc/<pid>/exe and /proc/<pid>/cmdline, so the same
// parser runs on real processes here as on macOS.
class ProcFsProcessTable : public ProcessTable {
public:
    explicit ProcFsProcessTable(Path procRoot = "/proc") : procRoot_(std::move(procRoot)) {}
    std::optional<std::string> argumentArea(std::int32_t pid) override;

private:
    Path procRoot_;
};

}  // namespace vorrel::platform::linuxos
