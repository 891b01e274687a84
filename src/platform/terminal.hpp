#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vorrel::platform {

// The user's terminal: whole lines out on standard output, whole lines in.
class Terminal {
public:
    virtual ~Terminal() = default;
    virtual void writeLine(const std::string& line) = 0;
    // One line without its line break; none at end of input.
    virtual std::optional<std::string> readLine() = 0;
    // One line read without echo after showing `prompt`, without its line break, handed to
    // `take` in pieces as it is read, so that the caller holds it in storage of its own that
    // wipes itself; false when nothing can be read. The implementation wipes its own buffers.
    virtual bool readSecret(const std::string& prompt, const std::function<void(std::string_view)>& take) = 0;
};

}  // namespace vorrel::platform
