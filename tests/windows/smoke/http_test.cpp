// Boost.Asio (I/O completion ports on Windows) and Beast serving one loopback HTTP request, with
// Boost.JSON compiled from <boost/json/src.hpp>; spdlog, fmt and toml++ used header-only.
#include "smoke_support.hpp"

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <toml++/toml.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <sstream>
#include <thread>

namespace {

namespace net = boost::asio;
namespace http = boost::beast::http;
namespace json = boost::json;
using tcp = net::ip::tcp;

// Accepts one connection, reads one request and answers with a JSON echo of it.
class EchoSession : public std::enable_shared_from_this<EchoSession> {
public:
    explicit EchoSession(tcp::socket socket) : socket_(std::move(socket)) {}

    void start() {
        http::async_read(socket_, buffer_, request_,
                         [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                             self->on_read(ec);
                         });
    }

private:
    void on_read(boost::system::error_code ec) {
        if (ec) {
            ADD_FAILURE() << "server read: " << ec.message();
            return;
        }
        json::object echo;
        echo["method"] = std::string(request_.method_string());
        echo["target"] = std::string(request_.target());
        echo["origin"] = std::string(request_[http::field::origin]);
        echo["body"] = request_.body();
        response_.result(http::status::ok);
        response_.version(request_.version());
        response_.set(http::field::content_type, "application/json; charset=utf-8");
        response_.body() = json::serialize(echo);
        response_.keep_alive(false);
        response_.prepare_payload();
        http::async_write(
            socket_, response_,
            [self = shared_from_this()](boost::system::error_code write_error, std::size_t) {
                if (write_error) {
                    ADD_FAILURE() << "server write: " << write_error.message();
                }
                boost::system::error_code ignored;
                self->socket_.shutdown(tcp::socket::shutdown_send, ignored);
            });
    }

    tcp::socket socket_;
    boost::beast::flat_buffer buffer_;
    http::request<http::string_body> request_;
    http::response<http::string_body> response_;
};

TEST(Loopback, AsioServerAnswersOneHttpRequest) {
    net::io_context server_io;
    tcp::acceptor acceptor(server_io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    const auto port = acceptor.local_endpoint().port();
    acceptor.async_accept([&](boost::system::error_code ec, tcp::socket socket) {
        ASSERT_FALSE(ec) << "accept: " << ec.message();
        std::make_shared<EchoSession>(std::move(socket))->start();
    });
    std::thread server([&] { server_io.run(); });

    net::io_context client_io;
    tcp::socket client(client_io);
    client.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    http::request<http::string_body> request(http::verb::post, "/sign?id=42", 11);
    request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    request.set(http::field::origin, "https://app.example");
    request.set(http::field::content_type, "application/json");
    request.body() = R"({"documento":"Contrato de locação"})";
    request.prepare_payload();
    http::write(client, request);

    boost::beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(client, buffer, response);
    server.join();

    EXPECT_EQ(response.result(), http::status::ok);
    EXPECT_EQ(response[http::field::content_type], "application/json; charset=utf-8");
    const json::value echo = json::parse(response.body());
    EXPECT_EQ(echo.at("method").as_string(), "POST");
    EXPECT_EQ(echo.at("target").as_string(), "/sign?id=42");
    EXPECT_EQ(echo.at("origin").as_string(), "https://app.example");
    EXPECT_EQ(json::parse(echo.at("body").as_string()).at("documento").as_string(),
              "Contrato de locação");
}

TEST(HeaderOnlyLibraries, SpdlogFormatsThroughHeaderOnlyFmt) {
    std::ostringstream out;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
    spdlog::logger logger("smoke", sink);
    logger.set_pattern("[%l] %v");
    logger.set_level(spdlog::level::debug);
    logger.info("assinatura {} de {:04d} bytes, {:.2f} s", "concluída", 42, 1.5);
    logger.debug("{:>6}|{:<4}|{:x}", "ação", "é", 255);
    logger.flush();
    // spdlog ends lines with "\r\n" on Windows (SPDLOG_EOL), not "\n".
    EXPECT_EQ(out.str(),
              "[info] assinatura concluída de 0042 bytes, 1.50 s\r\n"
              "[debug]   ação|é   |ff\r\n");
}

TEST(HeaderOnlyLibraries, TomlParsesAndPrintsUtf8Values) {
    const auto table = toml::parse(R"(
[cert]
cert_type = "a1"
pfx_path = 'C:\Users\José\Documents\certificado ção.pfx'
[server]
port = 65432
allowed_origins = ["https://app.example", "https://órgão.example"]
)");
    EXPECT_EQ(table["cert"]["cert_type"].value_or(""), std::string("a1"));
    EXPECT_EQ(table["cert"]["pfx_path"].value_or(""),
              std::string(R"(C:\Users\José\Documents\certificado ção.pfx)"));
    EXPECT_EQ(table["server"]["port"].value_or(0), 65432);
    EXPECT_EQ(table["server"]["allowed_origins"][1].value_or(""),
              std::string("https://órgão.example"));
    std::ostringstream printed;
    printed << table;
    EXPECT_EQ(toml::parse(printed.str()), table);
}

TEST(HeaderOnlyLibraries, UuidGeneratorDrawsFromTheSystemRandomSource) {
    boost::uuids::random_generator generate;
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        const auto id = generate();
        EXPECT_EQ(id.version(), boost::uuids::uuid::version_random_number_based);
        seen.insert(boost::uuids::to_string(id));
    }
    EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
