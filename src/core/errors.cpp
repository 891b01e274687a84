#include "core/errors.hpp"

#include <map>

namespace vorrel::core {

AgentError failure(const std::string& code) { return AgentError(code); }

std::string codeOf(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const AgentError& agentError) {
        return agentError.code();
    } catch (...) {
        return "profile_error";
    }
}

const std::string& messageFor(const std::string& code) {
    static const std::map<std::string, std::string> kMessages = {
        {"migration_error",
         "La separación de perfiles necesita revisión. No se han sobrescrito carpetas en conflicto; se "
         "conserva el registro de recuperación."},
        {"pairing_error", "Código caducado o asistente desvinculado. Genera otro código en el panel."},
        {"connection_error", "No se pudo conectar al almacén. Se volverá a intentar."},
        {"keychain_error", "El llavero necesita revisión o permiso para importar el certificado."},
        {"profile_error",
         "No se pudo guardar la configuración del perfil afectado. Abre Comprobar.command para revisarlo."},
        {"certificate_error",
         "Hay un certificado incompatible o ambiguo en el llavero. No se ha activado el reparto."},
        {"plan_changed", "El reparto cambió durante la operación. Se volverá a intentar."},
        {"installation_error",
         "El Mac no ha permitido activar el asistente en segundo plano. Puedes usar Comprobar.command; revisa "
         "este aviso antes de dar la instalación por terminada."},
    };
    auto found = kMessages.find(code);
    return found == kMessages.end() ? kDefaultMessage : found->second;
}

}  // namespace vorrel::core
