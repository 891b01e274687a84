/*
 * Stands in for starting programs: a run is only noted down, then answered by the handler if one
 * is set, else by the fixed status.
 */
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "platform/child_process.hpp"

namespace vorrel::platform::fake {

// Records each program run; answers with `status` (or a custom handler).
class RecordingChildProcess : public ChildProcess {
public:
    struct Run {
        Path program;
        std::vector<std::string> arguments;
    };
    int run(const Path& program, const std::vector<std::string>& arguments) override {
        // Noted before the handler is called, so a run whose handler throws is kept too.
        runs.push_back({program, arguments});
        if (handler) return handler(program, arguments);
        return status;
    }
    std::vector<Run> runs;
    int status = 0;
    std::function<int(const Path&, const std::vector<std::string>&)> handler;
};

}  // namespace vorrel::platform::fake
