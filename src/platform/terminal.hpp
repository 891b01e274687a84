#pragma once
#include <optional>
#include <string>

namespace vorrel::platform {

// The user's terminal: whole lines out on standard output, whole lines in.
class Terminal {
public:
    virtual ~Terminal() = default;
    virtual void writeLine(const std::string& line) = 0;
    // One line without its line break; none at end of input.
    virtual std::optional<std::string> readLine() = 0;
    // One line read without echo after showing `prompt`; none when nothing can be read. The
    // implementation wipes its own buffers; the caller wipes the returned string after use.
    virtual std::optional<std::string> readSecret(const std::string& prompt) = 0;
};

}  // namespace vorrel::platform
