// One panel request from a process of its own, as the agent makes it: the TLS library starts in
// this process, with whatever environment the test gave it.
//
//   request_probe URL CA_FILE    (CA_FILE "" for the system store)
// prints what GET URL/plan with a bearer token ended with: the answer's JSON or the error code.

#include <chrono>
#include <iostream>

#include "core/errors.hpp"
#include "panel/curl_client.hpp"

int main(int argc, char** argv) {
    using namespace std::chrono_literals;
    if (argc != 3) return 2;
    vorrel::core::Limits limits;
    limits.requestTimeout = limits.requestWait = 5s;
    vorrel::panel::CurlClient client(argv[1], argv[2], limits);
    try {
        std::cout << client.call("/plan", std::string("probe-token"), std::nullopt).dump();
    } catch (const vorrel::core::AgentError& error) {
        std::cout << error.wireCode();
    }
    return 0;
}
