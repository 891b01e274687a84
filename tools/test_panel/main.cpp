// vorrel-test-panel: the test panel as a program, for the demo and the benchmark.
//
//   vorrel-test-panel --state FILE.json --port-file PATH --ca-file PATH
//                     [--port N] [--control-port-file PATH]
//
// Serves HTTPS on 127.0.0.1 (port N, or a free one) from the state in FILE.json (the format of
// TestPanel::applyState), until SIGTERM or SIGINT. Writes the CA certificate (PEM) to --ca-file,
// with --control-port-file the port of a plain-HTTP control listener on 127.0.0.1, and last the
// HTTPS port to --port-file. The control listener answers:
//   GET    /log           the request log, a JSON list of {"method","path","target","headers",
//                         "body","remotePort"}
//   DELETE /log           empties the log
//   PUT    /state         applies a state document (same format; members absent stay as they are)
//   GET    /certificates  {certificateId: {"fingerprint","subjectCN","issuerCN"}} issued so far
//   GET    /stats         {"connections": TLS connections accepted, "requests": requests logged}
// Each file is written whole and renamed into place; once the port file exists, both listeners
// accept connections. Exit status 0 after a signal, 2 on bad arguments or state.

#include <httplib.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>

#include "test_panel/test_panel.hpp"

namespace {

using vorrel::core::Json;

void writeWhole(const std::string& path, const std::string& bytes) {
    const std::string temporary = path + ".partial";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << bytes;
        if (!out.flush()) throw std::runtime_error("cannot write " + path);
    }
    std::filesystem::rename(temporary, path);
}

std::string readWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

std::string text(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

int usage() {
    std::cerr << "usage: vorrel-test-panel --state FILE.json --port-file PATH --ca-file PATH [--port N] "
                 "[--control-port-file PATH]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::map<std::string, std::string> options;
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (name != "--state" && name != "--port-file" && name != "--ca-file" && name != "--port" &&
            name != "--control-port-file")
            return usage();
        if (i + 1 >= argc) return usage();
        options[name] = argv[++i];
    }
    if (!options.count("--state") || !options.count("--port-file") || !options.count("--ca-file")) return usage();

    // Signals are taken by sigwait below; every thread started from here on inherits the mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    try {
        vorrel::panel::TestPanelOptions panelOptions;
        if (options.count("--port")) panelOptions.port = std::stoi(options["--port"]);
        const Json state = Json::parse(readWhole(options["--state"]));
        vorrel::panel::TestPanel panel(panelOptions);
        panel.applyState(state);

        httplib::Server control;
        std::thread controlThread;
        if (options.count("--control-port-file")) {
            control.Get("/log", [&panel](const httplib::Request&, httplib::Response& response) {
                response.set_content(text(panel.log()), "application/json");
            });
            control.Delete("/log", [&panel](const httplib::Request&, httplib::Response& response) {
                panel.clearRequests();
                response.set_content("{}", "application/json");
            });
            control.Put("/state", [&panel](const httplib::Request& request, httplib::Response& response) {
                try {
                    panel.applyState(Json::parse(request.body));
                    response.set_content("{}", "application/json");
                } catch (const std::exception& error) {
                    response.status = 400;
                    response.set_content(text(Json{{"error", error.what()}}), "application/json");
                }
            });
            control.Get("/certificates", [&panel](const httplib::Request&, httplib::Response& response) {
                response.set_content(text(panel.certificates()), "application/json");
            });
            control.Get("/stats", [&panel](const httplib::Request&, httplib::Response& response) {
                response.set_content(
                    text(Json{{"connections", panel.connections()}, {"requests", panel.requests().size()}}),
                    "application/json");
            });
            const int controlPort = control.bind_to_any_port("127.0.0.1");
            if (controlPort <= 0) throw std::runtime_error("cannot bind the control listener");
            controlThread = std::thread([&control] { control.listen_after_bind(); });
            writeWhole(options["--ca-file"], panel.caPem());
            writeWhole(options["--control-port-file"], std::to_string(controlPort) + "\n");
        } else {
            writeWhole(options["--ca-file"], panel.caPem());
        }
        writeWhole(options["--port-file"], std::to_string(panel.port()) + "\n");

        int received = 0;
        sigwait(&signals, &received);
        control.stop();
        if (controlThread.joinable()) controlThread.join();
    } catch (const std::exception& error) {
        std::cerr << "vorrel-test-panel: " << error.what() << "\n";
        return 2;
    }
    return 0;
}
