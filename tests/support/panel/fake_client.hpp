#pragma once
// An in-process panel for unit tests: records every request and answers through a handler.

#include <functional>
#include <vector>

#include "core/errors.hpp"
#include "panel/client.hpp"

namespace vorrel::panel {

class FakeClient : public Client {
public:
    struct Request {
        std::string path;
        std::optional<std::string> token;
        std::optional<Json> body;
    };
    // The handler's answer goes over as its compact text, as the panel would send it.
    std::string request(const std::string& path, const std::optional<std::string>& token,
                        const std::optional<Json>& body) override {
        requests.push_back({path, token, body});
        if (handler) return core::serialize(handler(requests.back()));
        return "{}";
    }
    std::vector<std::string> paths() const {
        std::vector<std::string> all;
        for (const auto& request : requests) all.push_back(request.path);
        return all;
    }
    std::vector<Request> requests;
    std::function<Json(const Request&)> handler;
};

}  // namespace vorrel::panel
