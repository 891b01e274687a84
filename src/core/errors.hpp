#pragma once
// AgentError is the one error type of the agent's own refusals. It carries nothing but its code,
// an ErrorCode whose wire text (snake_case) is what the panel is told and what decides the line
// shown. File, JSON, property-list, launch and other system-service failures stay their own
// types; where a code is needed they count as ErrorCode::profileError, and any other exception
// (a fault of the agent itself) as ErrorCode::internalError.

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace vorrel::core {

enum class ErrorCode : std::uint8_t {
    migrationError,        // "migration_error"
    pairingError,          // "pairing_error"
    connectionError,       // "connection_error"
    keychainError,         // "keychain_error"
    profileError,          // "profile_error"
    certificateError,      // "certificate_error"
    planChanged,           // "plan_changed"
    installationError,     // "installation_error"
    reopenError,           // "reopen_error"
    chromeSignatureError,  // "chrome_signature_error"
    authorizationError,    // "authorization_error"
    chromeNotInKeyAcl,     // "chrome_not_in_key_acl"
    sharedKey,             // "shared_key"
    selfTest,              // "self_test"
    invalidCommand,        // "invalid_command"
    macosStatus,           // "macOS " and the refused status in decimal ("macOS -25299")
    linkedFolder,          // "linked_folder": the support folder, a folder on the way to it or the lock is a link
    answerTooLarge,        // "answer_too_large": the panel answered more than the agent takes of it
    internalError,         // "internal_error": a failure that is none of the agent's nor of its files
};

// The code's wire text; for macosStatus, "macOS " and `status`.
std::string wireText(ErrorCode code, int status = 0);
// The code of a wire text (the inverse of wireText; "macOS …" is not read back).
std::optional<ErrorCode> errorCodeNamed(std::string_view text);

class AgentError : public std::exception {
public:
    explicit AgentError(ErrorCode code, int status = 0);
    ErrorCode code() const { return code_; }
    // The wire text: what a report or a recorded reason carries.
    const std::string& wireCode() const { return text_; }
    const char* what() const noexcept override { return text_.c_str(); }

private:
    ErrorCode code_;
    std::string text_;
};

AgentError failure(ErrorCode code);
// macOS refused a change with `status` ("macOS -25299").
AgentError macosFailure(int status);

// The code under which a failure is shown or reported: the AgentError's own; profileError for a
// file, JSON, property-list, launch or system-service failure; internalError for anything else.
ErrorCode codeOf(const std::exception_ptr& error);

// The Spanish line shown for a code: its own line for the codes that have one, else the default
// message (core/messages.hpp).
std::string_view messageFor(ErrorCode code);

}  // namespace vorrel::core
