#pragma once

#include "core/bytes.hpp"
#include "server/http_parser.hpp"
#include "server/sign_body.hpp"
#include "state/app_config.hpp"

#include <boost/json/object.hpp>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

// Largest request body the service reads: the sign endpoint's limit and the bound on draining.
inline constexpr long long MAX_BODY_BYTES = 52428800;

// The bytes that follow a request head, as the client sends them.
class BodySource {
public:
    virtual ~BodySource() = default;
    // Reads at least one and at most `size` bytes into `dst`; 0 means the stream has ended.
    // Throws when reading fails (a reset connection, a client that stalls too long).
    virtual std::size_t read_some(char* dst, std::size_t size) = 0;
};

// A body held in memory (tests and fuzzing).
class MemoryBodySource final : public BodySource {
public:
    explicit MemoryBodySource(std::string_view data) : data_(data) {}
    std::size_t read_some(char* dst, std::size_t size) override;
    std::size_t remaining() const { return data_.size(); }

private:
    std::string_view data_;
};

// The request handling bound to one server's shared state: every connection the server accepts
// is handled with the same state and the same service start instant.
class BoundSignerHandler {
public:
    BoundSignerHandler(AppConfig& config, std::chrono::system_clock::time_point service_start)
        : config_(&config), service_start_(service_start) {}

    // The complete answer to a request whose head the parser accepted. Failures that no endpoint
    // answers (a certificate that cannot be described) escape; the connection then gets no answer.
    std::string handle(const http::RequestHead& head, BodySource& body) const;
    // The parser's own error page for a request it refused.
    std::string reject(const http::ParserRejection& rejection) const;

    AppConfig& config() const { return *config_; }
    std::chrono::system_clock::time_point service_start() const { return service_start_; }

private:
    AppConfig* config_;
    std::chrono::system_clock::time_point service_start_;
};

BoundSignerHandler make_handler(AppConfig& cfg,
                                std::chrono::system_clock::time_point service_start);

// Parses `request` (head and body together) and handles it as a connection would, without a
// socket. Returns the response bytes; empty when the request is empty and would be dropped.
std::string handle_raw_request(std::string_view request, const BoundSignerHandler& server,
                               const http::ParserLimits& limits = {});

// A top-level string member of an answer whose value is the base64 of `bytes`. The text is encoded
// straight into the response instead of being held in the JSON object: the signed envelope of a
// large document runs to tens of MiB. The object carries a placeholder member under `key`.
struct Base64Member {
    std::string_view key;
    ByteView bytes;
};

// One request on one connection: dispatch by method and path, the origin check, the endpoints.
// The answer is assembled in memory and returned by handle(); nothing here touches a socket.
class SignerHandler {
public:
    SignerHandler(const BoundSignerHandler& server, const http::RequestHead& head,
                  BodySource& body);

    // Dispatches the request and returns the answer.
    std::string handle();
    // The answer written so far, handed over (the handler keeps nothing).
    std::string take_response() { return std::move(out_); }

    // For the endpoints: request headers by name (case-insensitive, first occurrence), the body
    // stream, the shared state.
    std::optional<std::string_view> header(std::string_view name) const {
        return head_.header(name);
    }
    BodySource& rfile() { return body_; }
    AppConfig& config() const { return server_.config(); }

    // Writes a complete JSON answer: logs its summary line, then the status line (and the access
    // line), the headers and the body.
    void _send_json(int status, const boost::json::object& data,
                    const Base64Member* large = nullptr);

private:
    void do_OPTIONS();
    void do_GET();
    void do_POST();
    bool _check_origin();
    void _drain_request_body();
    bool origin_allowed() const;
    void send_status_line(int status);
    void send_cors_headers();

    void _handle_health();
    void _handle_certificates();
    void _handle_sign();
    SignRequestBody _read_json_body();
    Bytes _validate_sign_request(SignRequestBody& body);

    const BoundSignerHandler& server_;
    const http::RequestHead& head_;
    BodySource& body_;
    std::string out_;
};

// The parser's own error answer: an HTML page with `Connection: close` and no CORS headers,
// logged as an "http.server" line followed by the access line. HEAD requests get no page body.
std::string error_page_response(int status, const std::string& message,
                                std::string_view request_line, bool with_body = true);

}  // namespace quorvel
