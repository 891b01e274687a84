#include "core/errors.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace vorrel::core {
namespace {

TEST(Messages, TableCodesShowTheirOwnLineOthersTheDefault) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"pairing_error", "Código caducado o asistente desvinculado. Genera otro código en el panel."},
        {"profile_error",
         "No se pudo guardar la configuración del perfil afectado. Abre Comprobar.command para revisarlo."},
        {"connection_error", "No se pudo conectar al almacén. Se volverá a intentar."},
        {"plan_changed", "El reparto cambió durante la operación. Se volverá a intentar."},
        {"invalid_command", "No se pudo completar la configuración."},
        {"self_test", "No se pudo completar la configuración."},
        {"reopen_error", "No se pudo completar la configuración."},
        {"authorization_error", "No se pudo completar la configuración."},
        {"macOS -25293", "No se pudo completar la configuración."},
    };
    for (const auto& [code, message] : cases) EXPECT_EQ(messageFor(code), message) << code;
}

TEST(Messages, FailuresWithoutACodeCountAsProfileError) {
    EXPECT_EQ(codeOf(std::make_exception_ptr(std::runtime_error("disk full"))), "profile_error");
    EXPECT_EQ(codeOf(std::make_exception_ptr(failure("plan_changed"))), "plan_changed");
}

}  // namespace
}  // namespace vorrel::core
