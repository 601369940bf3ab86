#include "server/server.hpp"

#include "server/acceptor.hpp"
#include "server/handler.hpp"
#include "server/logs.hpp"
#include "server/request_driver.hpp"
#include "server/socket_ops.hpp"

#include <fmt/format.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <stdexcept>
#include <string>

namespace quorvel {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

constexpr std::chrono::milliseconds STOP_FLAG_CHECK{250};

tcp::endpoint bind_endpoint(const std::string& host, unsigned short port) {
    // "localhost" is the IPv4 loopback, without asking the resolver: the name is reserved for it,
    // and a system without /etc/hosts may not resolve it at all.
    if (host == "::1") {
        return {asio::ip::address_v6::loopback(), port};
    }
    return {asio::ip::address_v4::loopback(), port};
}

}  // namespace

std::string listen_failure_text(const boost::system::error_code& ec, const std::string& host,
                                int port) {
    if (ec == asio::error::address_in_use) {
        return fmt::format("porta {} em uso por outro programa", port);
    }
    if (ec == asio::error::access_denied || ec == boost::system::errc::address_not_available) {
        return fmt::format("endereço {}:{} recusado pelo sistema", host, port);
    }
    return fmt::format("não foi possível escutar em {}:{} ({})", host, port, ec.message());
}

bool is_allowed_bind_host(const std::string& host) {
    return host == "127.0.0.1" || host == "::1" || host == "localhost";
}

void run_server(const std::string& host, int port, AgentState& cfg, StopFlag& stop_event,
                std::chrono::system_clock::time_point service_start, ServerLimits limits) {
    run_server(host, port, cfg, stop_event, service_start, limits, {});
}

void run_server(const std::string& host, int port, AgentState& cfg, StopFlag& stop_event,
                std::chrono::system_clock::time_point service_start, ServerLimits limits,
                const std::function<void(unsigned short)>& on_listening) {
    if (!is_allowed_bind_host(host)) {
        cfg.service_status.set_stopped(fmt::format("endereço {} não permitido", host));
        throw std::runtime_error(fmt::format(
            "Endereço de bind não permitido: '{}'. O servidor só pode escutar em interfaces de "
            "loopback (127.0.0.1 ou ::1).",
            host));
    }
    if (port < 0 || port > 65535) {
        cfg.service_status.set_stopped(fmt::format("porta {} inválida", port));
        throw std::invalid_argument(fmt::format("Porta inválida: {}.", port));
    }
    BoundSignerHandler handler = make_handler(cfg, service_start);
    handler.set_confirm_timeout(limits.confirm_timeout);

    asio::io_context ioc(1);
    const tcp::endpoint endpoint = bind_endpoint(host, static_cast<unsigned short>(port));
    tcp::acceptor listener(ioc);
    try {
        open_uninheritable(listener, endpoint.protocol());
        set_bind_policy(listener);
        listener.bind(endpoint);
        listener.listen(listen_backlog());
    } catch (const boost::system::system_error& e) {
        cfg.service_status.set_stopped(listen_failure_text(e.code(), host, port));
        throw;
    }
    const unsigned short bound_port = listener.local_endpoint().port();
    handler.set_listening_address(host, bound_port);

    server_log()->info("quorvel HTTP server started http://{}:{}", host, bound_port);
    // Whatever ends the loop, the socket is closed and the end is logged.
    struct Closing {
        tcp::acceptor& listener;
        ~Closing() {
            error_code ignored;
            listener.close(ignored);
            server_log()->info("quorvel HTTP server stopped");
        }
    } closing{listener};

    cfg.service_status.set_listening(bound_port);
    if (on_listening) {
        on_listening(bound_port);
    }
    RequestDriver driver(handler, limits);
    const std::unique_ptr<Acceptor> acceptor = Acceptor::make(ioc, listener, driver);
    // The loop waits for work even while no connection is in hand (on Linux connections are
    // taken by the service's own thread, which posts the ones it hands over).
    const auto keep_running = asio::make_work_guard(ioc);
    acceptor->start();
    while (!stop_event.load()) {
        ioc.run_for(STOP_FLAG_CHECK);
        // A burst of refusals that has ended gets its summary line here.
        handler.refusals().flush_due();
        handler.listing_questions().settle_overdue();
    }

    // Stopping: no new connections; nobody is left to answer the questions still open; the
    // connections in hand get a short time to finish, then they are closed.
    acceptor->stop_accepting();
    error_code ignored;
    listener.close(ignored);
    cfg.confirmations.decline_all();
    const SteadyClock::time_point grace_end = SteadyClock::now() + limits.stop_grace;
    while (acceptor->open_connections() > 0 && SteadyClock::now() < grace_end) {
        ioc.run_for(std::chrono::milliseconds(20));
    }
    acceptor->close_all();
    for (int round = 0; round < 50 && acceptor->open_connections() > 0; ++round) {
        ioc.run_for(std::chrono::milliseconds(20));
    }
    handler.refusals().flush_all();
}

}  // namespace quorvel
