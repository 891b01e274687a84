// vorrel-test-gateway DIR [ISSUER_PEM...]: runs the loopback gateway stand-in (test_gateway.hpp)
// until SIGTERM or SIGINT. It asks clients for a certificate issued by the CAs of the PEM files
// given (any, without them), writes DIR/ca.pem (its own CA, for the browser's trust store), then
// DIR/port (its port, written last: once it exists the gateway answers), and appends every
// visit to DIR/visits.jsonl. Status 0 after a signal, 1 when it cannot start, 2 on bad usage.

#include <signal.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "test_gateway/test_gateway.hpp"
#include "testing/temp_dir.hpp"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: vorrel-test-gateway DIR [ISSUER_PEM...]\n");
        return 2;
    }
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    try {
        const std::filesystem::path folder = argv[1];
        std::filesystem::create_directories(folder);
        std::vector<std::string> issuers;
        for (int i = 2; i < argc; ++i) {
            std::ifstream in(argv[i]);
            if (!in) throw std::runtime_error(std::string("cannot read ") + argv[i]);
            std::ostringstream text;
            text << in.rdbuf();
            issuers.push_back(text.str());
        }
        vorrel::test_gateway::TestGateway gateway(issuers, (folder / "visits.jsonl").string());
        vorrel::testing::writeFile(folder / "ca.pem", gateway.caPem());
        vorrel::testing::writeFile(folder / "port", std::to_string(gateway.port()) + "\n");
        int signal = 0;
        sigwait(&stop, &signal);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "vorrel-test-gateway: %s\n", error.what());
        return 1;
    }
    return 0;
}
