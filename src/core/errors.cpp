#include "core/errors.hpp"

#include <array>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <utility>

#include "core/messages.hpp"
#include "core/plist.hpp"
#include "platform/child_process.hpp"
#include "platform/files.hpp"
#include "platform/service_error.hpp"

namespace vorrel::core {

namespace {

constexpr std::array<std::pair<ErrorCode, std::string_view>, 18> kWireTexts = {{
    {ErrorCode::migrationError, "migration_error"},
    {ErrorCode::pairingError, "pairing_error"},
    {ErrorCode::connectionError, "connection_error"},
    {ErrorCode::keychainError, "keychain_error"},
    {ErrorCode::profileError, "profile_error"},
    {ErrorCode::certificateError, "certificate_error"},
    {ErrorCode::planChanged, "plan_changed"},
    {ErrorCode::installationError, "installation_error"},
    {ErrorCode::reopenError, "reopen_error"},
    {ErrorCode::chromeSignatureError, "chrome_signature_error"},
    {ErrorCode::authorizationError, "authorization_error"},
    {ErrorCode::chromeNotInKeyAcl, "chrome_not_in_key_acl"},
    {ErrorCode::sharedKey, "shared_key"},
    {ErrorCode::selfTest, "self_test"},
    {ErrorCode::invalidCommand, "invalid_command"},
    {ErrorCode::linkedFolder, "linked_folder"},
    {ErrorCode::answerTooLarge, "answer_too_large"},
    {ErrorCode::internalError, "internal_error"},
}};

}  // namespace

std::string wireText(ErrorCode code, int status) {
    if (code == ErrorCode::macosStatus) return "macOS " + std::to_string(status);
    for (const auto& [known, text] : kWireTexts)
        if (known == code) return std::string(text);
    return "internal_error";
}

std::optional<ErrorCode> errorCodeNamed(std::string_view text) {
    for (const auto& [code, known] : kWireTexts)
        if (known == text) return code;
    return std::nullopt;
}

AgentError::AgentError(ErrorCode code, int status) : code_(code), text_(wireText(code, status)) {}

AgentError failure(ErrorCode code) { return AgentError(code); }

AgentError macosFailure(int status) { return AgentError(ErrorCode::macosStatus, status); }

ErrorCode codeOf(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const AgentError& agentError) {
        return agentError.code();
    } catch (const platform::FileError&) {
        return ErrorCode::profileError;
    } catch (const std::filesystem::filesystem_error&) {
        return ErrorCode::profileError;
    } catch (const nlohmann::json::exception&) {
        return ErrorCode::profileError;
    } catch (const PlistError&) {
        return ErrorCode::profileError;
    } catch (const platform::LaunchError&) {
        return ErrorCode::profileError;
    } catch (const platform::ServiceError&) {
        return ErrorCode::profileError;
    } catch (...) {
        return ErrorCode::internalError;
    }
}

std::string_view messageFor(ErrorCode code) {
    switch (code) {
        case ErrorCode::migrationError: return messages::kMigrationError;
        case ErrorCode::pairingError: return messages::kPairingError;
        case ErrorCode::connectionError: return messages::kConnectionError;
        case ErrorCode::keychainError: return messages::kKeychainError;
        case ErrorCode::profileError: return messages::kProfileError;
        case ErrorCode::certificateError: return messages::kCertificateError;
        case ErrorCode::planChanged: return messages::kPlanChanged;
        case ErrorCode::installationError: return messages::kInstallationError;
        case ErrorCode::linkedFolder: return messages::kLinkedFolder;
        case ErrorCode::answerTooLarge: return messages::kAnswerTooLarge;
        default: return messages::kDefault;
    }
}

}  // namespace vorrel::core
