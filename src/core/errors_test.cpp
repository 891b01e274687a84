#include "core/errors.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include "core/json.hpp"
#include "core/messages.hpp"
#include "core/plist.hpp"
#include "platform/child_process.hpp"
#include "platform/files.hpp"
#include "platform/service_error.hpp"

namespace vorrel::core {
namespace {

TEST(Messages, TableCodesShowTheirOwnLineOthersTheDefault) {
    const std::vector<std::pair<ErrorCode, std::string>> cases = {
        {ErrorCode::pairingError, std::string(core::messages::kPairingError)},
        {ErrorCode::profileError,
         std::string(core::messages::kProfileError)},
        {ErrorCode::connectionError, std::string(core::messages::kConnectionError)},
        {ErrorCode::planChanged, std::string(core::messages::kPlanChanged)},
        {ErrorCode::invalidCommand, std::string(core::messages::kDefault)},
        {ErrorCode::selfTest, std::string(core::messages::kDefault)},
        {ErrorCode::reopenError, std::string(core::messages::kDefault)},
        {ErrorCode::authorizationError, std::string(core::messages::kDefault)},
        {ErrorCode::macosStatus, std::string(core::messages::kDefault)},
        {ErrorCode::answerTooLarge, std::string(core::messages::kAnswerTooLarge)},
        {ErrorCode::linkedFolder, std::string(core::messages::kLinkedFolder)},
        {ErrorCode::internalError, std::string(core::messages::kDefault)},
    };
    for (const auto& [code, message] : cases) EXPECT_EQ(messageFor(code), message) << wireText(code);
}

TEST(ErrorCodes, EveryCodeHasItsWireTextAndReadsBack) {
    const std::vector<std::pair<ErrorCode, std::string>> cases = {
        {ErrorCode::migrationError, "migration_error"},     {ErrorCode::pairingError, "pairing_error"},
        {ErrorCode::connectionError, "connection_error"},   {ErrorCode::keychainError, "keychain_error"},
        {ErrorCode::profileError, "profile_error"},         {ErrorCode::certificateError, "certificate_error"},
        {ErrorCode::planChanged, "plan_changed"},           {ErrorCode::installationError, "installation_error"},
        {ErrorCode::reopenError, "reopen_error"},           {ErrorCode::chromeSignatureError, "chrome_signature_error"},
        {ErrorCode::authorizationError, "authorization_error"}, {ErrorCode::chromeNotInKeyAcl, "chrome_not_in_key_acl"},
        {ErrorCode::sharedKey, "shared_key"},               {ErrorCode::selfTest, "self_test"},
        {ErrorCode::invalidCommand, "invalid_command"},     {ErrorCode::internalError, "internal_error"},
        {ErrorCode::answerTooLarge, "answer_too_large"},
    };
    for (const auto& [code, text] : cases) {
        EXPECT_EQ(wireText(code), text);
        EXPECT_EQ(failure(code).wireCode(), text);
        EXPECT_EQ(errorCodeNamed(text), code) << text;
    }
    EXPECT_EQ(macosFailure(-25299).wireCode(), "macOS -25299");
    EXPECT_EQ(macosFailure(-25299).code(), ErrorCode::macosStatus);
    EXPECT_EQ(errorCodeNamed("macOS -25299"), std::nullopt);
}

TEST(ErrorCodes, FileJsonPlistLaunchAndServiceFailuresCountAsProfileErrorAnythingElseIsInternal) {
    // Takes the exception from a real failed parse, an object left unclosed, so that the type
    // tested is the one parseJson throws.
    const auto jsonError = [] {
        try {
            (void)parseJson("{");
        } catch (...) {
            return std::current_exception();
        }
        // Reached only when nothing was thrown; spelled as an exception_ptr because both returns
        // of the lambda must have the same type.
        return std::exception_ptr();
    }();
    ASSERT_TRUE(jsonError);
    // PlistError derives from std::runtime_error, yet a plain runtime_error must give
    // internalError, so the base class cannot decide the code. The int is no std::exception at all
    // and must still get one.
    const std::vector<std::pair<std::exception_ptr, ErrorCode>> cases = {
        {std::make_exception_ptr(failure(ErrorCode::planChanged)), ErrorCode::planChanged},
        {std::make_exception_ptr(macosFailure(-1)), ErrorCode::macosStatus},
        {std::make_exception_ptr(platform::FileError("disk full")), ErrorCode::profileError},
        {std::make_exception_ptr(std::filesystem::filesystem_error("x", std::error_code())), ErrorCode::profileError},
        {jsonError, ErrorCode::profileError},
        {std::make_exception_ptr(PlistError("bad plist")), ErrorCode::profileError},
        {std::make_exception_ptr(platform::LaunchError("no such program")), ErrorCode::profileError},
        {std::make_exception_ptr(platform::ServiceError("no random bytes")), ErrorCode::profileError},
        {std::make_exception_ptr(std::runtime_error("bad state")), ErrorCode::internalError},
        {std::make_exception_ptr(std::out_of_range("at")), ErrorCode::internalError},
        {std::make_exception_ptr(std::bad_alloc()), ErrorCode::internalError},
        {std::make_exception_ptr(42), ErrorCode::internalError},
    };
    // An exception has no printable form here, so a failure shows the row counted from zero: 7 is
    // the ServiceError.
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(codeOf(cases[i].first), cases[i].second) << i;
}

}  // namespace
}  // namespace vorrel::core
