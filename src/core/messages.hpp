#pragma once
// Every line the agent shows a person, in Spanish, in one place: the failure lines of the error
// codes and the lines and prompts of the commands. Code and tests read them from here.

#include <string>
#include <string_view>

namespace vorrel::core::messages {

// --- Failure lines (core/errors.hpp: messageFor) -------------------------------------------
inline constexpr std::string_view kMigrationError =
    "La separación de perfiles necesita revisión. No se han sobrescrito carpetas en conflicto; se conserva el "
    "registro de recuperación.";
inline constexpr std::string_view kPairingError =
    "Código caducado o asistente desvinculado. Genera otro código en el panel.";
inline constexpr std::string_view kConnectionError = "No se pudo conectar al almacén. Se volverá a intentar.";
inline constexpr std::string_view kKeychainError =
    "El llavero necesita revisión o permiso para importar el certificado.";
inline constexpr std::string_view kProfileError =
    "No se pudo guardar la configuración del perfil afectado. Abre Comprobar.command para revisarlo.";
inline constexpr std::string_view kCertificateError =
    "Hay un certificado incompatible o ambiguo en el llavero. No se ha activado el reparto.";
inline constexpr std::string_view kPlanChanged = "El reparto cambió durante la operación. Se volverá a intentar.";
inline constexpr std::string_view kInstallationError =
    "El Mac no ha permitido activar el asistente en segundo plano. Puedes usar Comprobar.command; revisa este "
    "aviso antes de dar la instalación por terminada.";
inline constexpr std::string_view kLinkedFolder =
    "La carpeta del asistente en Library, una carpeta en su camino o su archivo de bloqueo es un enlace simbólico; "
    "no se escribe nada a través de él. Cámbialo por una carpeta o un archivo normal y abre Comprobar.command.";
inline constexpr std::string_view kAnswerTooLarge =
    "El panel envió una respuesta mayor de lo que el asistente admite. Se volverá a intentar.";
// Every other code, and failures that are none of the agent's.
inline constexpr std::string_view kDefault = "No se pudo completar la configuración.";

// --- Pairing and setup ----------------------------------------------------------------------
inline constexpr std::string_view kUpdateLine =
    "Vorrel · Actualizar asistente; se conservan los perfiles y la vinculación";
inline constexpr std::string_view kWithdrawnLine =
    "La vinculación anterior ya no está activa. Genera un código nuevo en el panel.";
inline constexpr std::string_view kTitleLine = "Vorrel · Vincular certificados de este Mac";
inline constexpr std::string_view kCodePrompt = "Código de vinculación del panel remoto:";
inline constexpr std::string_view kAllAutomaticLine = "\nTodos los perfiles reconocidos automáticamente:";
inline constexpr std::string_view kRemotePrefix = "\nPerfil remoto: ";
// A remote profile of the pairing, by the machine and label the panel gives it.
inline std::string remoteProfileLine(const std::string& machine, const std::string& label) {
    return std::string(kRemotePrefix) + machine + " · " + label;
}
// A remote profile tied without asking, with the Chrome profile's name.
inline std::string automaticLine(const std::string& name) { return "Vinculado automáticamente a Chrome: " + name; }
inline constexpr std::string_view kNumberPrompt =
    "Número del perfil de Chrome correspondiente (solo se configura una vez):";
// A separated profile the new pairing no longer lists, by its name.
inline std::string droppedProfileLine(const std::string& name) {
    return "\nEl perfil separado «" + name +
           "» no figura en la nueva vinculación; su carpeta de Chrome y su lanzador se conservan en este Mac.";
}
inline constexpr std::string_view kPairedLine =
    "Asistente vinculado. Consulta los cambios cada minuto; coordina el cierre y la reapertura de Chrome "
    "conservando las búsquedas.";
inline constexpr std::string_view kRuntimeInstalledLine =
    "Inicio automático configurado: los perfiles Vorrel se abrirán al iniciar sesión en este Mac.";
// launchd still refuses the agents after the retries (setup/runtime.cpp).
inline constexpr std::string_view kLoginItemsLine =
    "macOS no ha dejado activar el asistente en segundo plano. Permítelo en Ajustes del Sistema > General > "
    "Ítems de inicio (apartado «Permitir en segundo plano») y vuelve a ejecutar la configuración.";

// --- Synchronization --------------------------------------------------------------------------
inline constexpr std::string_view kCertificatesInstalledLine =
    "Certificados instalados y reglas guardadas. Chrome recuperará sus pestañas. Comprueba la primera entrada en "
    "Cl@ve; el panel indica que esa comprobación sigue pendiente.";
// The rule that stood in a Chrome profile before the agent's was too large to keep.
inline std::string previousRuleNotKeptLine(const std::string& folder) {
    return "La regla de certificado que había antes en el perfil de Chrome «" + folder +
           "» es demasiado grande y no se ha guardado; al retirar el certificado no se restaurará.";
}
inline constexpr std::string_view kReviewLine = "Un perfil requiere revisión; los demás continúan.";
inline constexpr std::string_view kWaitingLine =
    "Preparando el cambio del perfil afectado. Si está confirmando una cita o guardando el justificante, "
    "esperamos a que termine.";
inline constexpr std::string_view kReopenPendingLine =
    "Chrome está pendiente de reapertura; el asistente lo reintentará automáticamente.";

// --- Separation of profiles -------------------------------------------------------------------
inline constexpr std::string_view kSeparationPendingLine =
    "Separación pendiente. Esperamos a que se guarden las búsquedas y terminen las confirmaciones de cita. "
    "El asistente continuará automáticamente.";
// The folder in Aplicaciones is spelled out here and follows no path constant, so moving the
// launchers means editing this text too.
inline constexpr std::string_view kSeparatedLine =
    "Perfiles separados. Abre cada perfil desde Aplicaciones > Vorrel Profiles. Cada certificado se cambiará "
    "reiniciando únicamente su perfil.";

// --- Preauthorization of the keys ---------------------------------------------------------------
inline constexpr std::string_view kPasswordPrompt = "Contraseña del llavero: ";
inline constexpr std::string_view kNothingToAuthorizeLine =
    "Preautorización: no hay claves nuevas pendientes del asistente.";
inline constexpr std::string_view kAuthorizationWaitsForChromeLine =
    "Preautorización pendiente: cierra Chrome y abre Comprobar.command.";
inline constexpr std::string_view kAskPasswordLine =
    "macOS pide la contraseña del llavero para dejar que Chrome use sin preguntar la clave de cada certificado nuevo. "
    "Puedes introducirla para intentarlo con las claves pendientes. No se guardará. Pulsa Intro para dejarlas "
    "pendientes.";
// After a run that left keys pending: what the person does on a Mac.
inline constexpr std::string_view kPendingKeysLine =
    "Tras instalar un certificado nuevo, cierra Chrome, abre Comprobar.command una vez e introduce la contraseña del "
    "llavero. Si no, Chrome pedirá permiso la primera vez que use la clave: responde «Permitir siempre».";
inline constexpr std::string_view kKeychainLockedLine =
    "El llavero está bloqueado. Desbloquéalo en Acceso a Llaveros (o cierra la sesión y vuelve a entrar) y abre de "
    "nuevo Comprobar.command; las claves siguen pendientes y el asistente lo volverá a intentar.";
inline constexpr std::string_view kAuthorizationFailedLine =
    "No se pudo completar la preautorización. La instalación y las búsquedas se conservan. Revisa la firma de "
    "Chrome o los permisos del llavero y vuelve a abrir Comprobar.command.";
// Reasons recorded for a key left pending.
inline constexpr std::string_view kRefusedReason = "macOS no ha autorizado el cambio de permisos";
inline constexpr std::string_view kLockedReason = "llavero bloqueado";
// In lower case and without a full stop, as kRefusedReason is, because reasons are joined with
// others behind "Pendiente: ".
inline constexpr std::string_view kSharedKeyReason = "clave compartida con otro certificado ajeno al asistente";

// "Preautorización: N claves autorizadas para Chrome; M pendientes. Comprueba Cl@ve …"
inline std::string authorizedLine(std::size_t authorized, std::size_t pending) {
    // Both counts are always written, also when zero: 3 and 0 give "3 claves autorizadas para
    // Chrome; 0 pendientes."
    return "Preautorización: " + std::to_string(authorized) + " claves autorizadas para Chrome; " +
           std::to_string(pending) + " pendientes. Comprueba Cl@ve con un certificado que aún no hubieras autorizado "
           "manualmente.";
}
// "Pendiente: reason; reason"
inline std::string pendingReasonsLine(const std::string& joinedReasons) { return "Pendiente: " + joinedReasons; }

}  // namespace vorrel::core::messages
