#pragma once
// A system service that failed in a way the agent cannot tell apart any further (no random bytes,
// no SHA-256 implementation, Foundation missing). Like a file error it passes through unchanged
// and counts as "profile_error" where a code is needed.

#include <stdexcept>

namespace vorrel::platform {

class ServiceError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace vorrel::platform
