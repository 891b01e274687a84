#include "platform/sim/sim_system.hpp"

#include <openssl/crypto.h>

namespace vorrel::platform {

std::unique_ptr<System> makeSystem(const Path& home, const Path& systemRoot, const Path& executable) {
    // The process ends right after its one command (launchd starts "sync" every 10 seconds):
    // OpenSSL's cleanup at exit would only free memory that the kernel takes back anyway.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    return std::make_unique<sim::SimSystem>(home, systemRoot, executable);
}

}  // namespace vorrel::platform
