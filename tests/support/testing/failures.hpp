#pragma once
// What a call under test fails with.

#include <functional>
#include <optional>
#include <string>

#include "core/errors.hpp"

namespace vorrel::testing {

// The code of the AgentError that `call` fails with; none when it does not fail. Any other
// exception goes on to the test.
inline std::optional<std::string> failureCode(const std::function<void()>& call) {
    try {
        call();
    } catch (const core::AgentError& error) {
        return error.wireCode();
    }
    return std::nullopt;
}

}  // namespace vorrel::testing
