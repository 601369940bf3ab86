// The real HTTP service for the benchmarks, in its own process so that its memory can be read:
// an A1 signer from a PKCS#12 file, a confirmer that always agrees, and run_server on 127.0.0.1.
//
//   quorvel_bench_server --pfx PATH --password TEXT [--port N] [--history FILE]
//
// With --history, each request is recorded in a signature history kept in FILE, as the agent
// records it in the user's data folder.
//
// Prints "listening <port>" once the socket listens; ends on SIGTERM or SIGINT.

#include "core/logging.hpp"
#include "crypto/pkcs12_signer.hpp"
#include "server/server.hpp"
#include "state/agent_state.hpp"
#include "state/signature_history.hpp"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

namespace {

quorvel::StopFlag g_stop{false};

void on_signal(int) {
    g_stop = true;
}

}  // namespace

int main(int argc, char** argv) {
    std::string pfx;
    std::string password;
    std::string history;
    int port = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--pfx") == 0)
            pfx = argv[i + 1];
        else if (std::strcmp(argv[i], "--password") == 0)
            password = argv[i + 1];
        else if (std::strcmp(argv[i], "--port") == 0)
            port = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--history") == 0)
            history = argv[i + 1];
    }
    if (pfx.empty()) {
        std::fprintf(stderr, "usage: %s --pfx PATH --password TEXT [--port N] [--history FILE]\n",
                     argv[0]);
        return 2;
    }
    std::signal(SIGTERM, on_signal);
    std::signal(SIGINT, on_signal);
    try {
        quorvel::AgentState cfg;
        cfg.set_active_signer(std::make_shared<quorvel::Pkcs12Signer>(pfx, password));
        cfg.set_confirm_callback([](const std::shared_ptr<quorvel::PendingConfirmation>& pending) {
            pending->settle(quorvel::ConfirmationOutcome::approved);
        });
        if (!history.empty()) {
            cfg.set_history(std::make_shared<quorvel::SignatureHistory>(history));
        }
        quorvel::run_server("127.0.0.1", port, cfg, g_stop, std::chrono::system_clock::now(), {},
                            [](unsigned short bound) {
                                std::printf("listening %u\n", bound);
                                std::fflush(stdout);
                            });
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", quorvel::logging::format_trace(e).c_str());
        return 1;
    }
    return 0;
}
