#pragma once
// AgentError is the one error type of the agent's own refusals. It carries nothing but a short
// snake_case code; file, JSON and property-list failures stay their own types and count as
// "profile_error" where a code is needed.

#include <exception>
#include <string>

namespace vorrel::core {

class AgentError : public std::exception {
public:
    explicit AgentError(std::string code) : code_(std::move(code)) {}
    const std::string& code() const { return code_; }
    const char* what() const noexcept override { return code_.c_str(); }

private:
    std::string code_;
};

AgentError failure(const std::string& code);

// The code under which a failure is shown or reported: the AgentError's own, "profile_error"
// for any other failure.
std::string codeOf(const std::exception_ptr& error);

// The Spanish line for a code: its entry in the message table, else the default message.
const std::string& messageFor(const std::string& code);

inline const std::string kDefaultMessage = "No se pudo completar la configuración.";

}  // namespace vorrel::core
