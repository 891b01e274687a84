#pragma once
// All traffic with the panel goes through Client::call: one blocking request, at most
// `requestWait` long, whose answer is a JSON object or an AgentError "pairing_error" (the
// pairing is gone) or "connection_error" (the panel could not be reached or answered otherwise).

#include <optional>
#include <string>

#include "core/context.hpp"
#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/secret.hpp"

namespace vorrel::panel {

using core::Json;

class Client {
public:
    virtual ~Client() = default;
    // GET when `body` is none, POST with a JSON body otherwise. `path` begins with "/" and is
    // appended to the panel base URL. The token, when given, is sent as a bearer token.
    // The body of a 200 answer, as received. Fails with AgentError "pairing_error" (401),
    // "connection_error" (any other status than 200, a timeout, a transport failure, a path that
    // does not form a valid URL, an answer too large), or the serialiser's error for `body`.
    virtual std::string request(const std::string& path, const std::optional<std::string>& token,
                                const std::optional<Json>& body) = 0;
    // The same, the answer parsed: a JSON object (a top-level list gives an empty object).
    // Fails as request() does, or with the parser's error for an answer that is not JSON.
    Json call(const std::string& path, const std::optional<std::string>& token, const std::optional<Json>& body) {
        return core::object(core::parseJson(request(path, token, body)));
    }
    // A GET whose answer carries a secret (an identity bundle): the answer's bytes as they came,
    // unparsed, held in a Secret from the first byte received. Fails as call() does, except that
    // the bytes are not looked at. (This default, for clients that answer with values, writes
    // the value out; the panel's own client overrides it.)
    virtual core::Secret receiveSecret(const std::string& path, const std::optional<std::string>& token) {
        return core::Secret(core::serialize(call(path, token, std::nullopt)));
    }
};

// Fails with "connection_error", before anything is sent, once the running pass has used its
// time (Context::passDeadline). Asked only where new work would begin (a profile's pass), never
// in the middle of work begun: each request is bounded by its own limits.
inline void checkPassTime(const core::Context& context) {
    const auto& deadline = context.passDeadline();
    if (deadline && context.os.clock.now() >= *deadline) throw core::failure(core::ErrorCode::connectionError);
}

inline Json call(const core::Context& context, const std::string& path, const std::optional<std::string>& token,
                 const std::optional<Json>& body = std::nullopt) {
    return context.panel.call(path, token, body);
}

}  // namespace vorrel::panel
