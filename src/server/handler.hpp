#pragma once

// Request handling of the loopback service: dispatch by method and path, the Host and Origin
// checks, CORS, the JSON answers and the endpoints. A request is handled in steps that the request
// driver takes: nothing here touches a socket or waits.

#include "core/logging.hpp"
#include "server/http_parser.hpp"
#include "server/listing_questions.hpp"
#include "server/response.hpp"
#include "server/sign_exchange.hpp"
#include "state/agent_state.hpp"

#include <boost/json/object.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

// The request handling bound to one server's shared state: every connection the server accepts
// is handled with the same state, service start instant and listening address.
class BoundSignerHandler {
public:
    BoundSignerHandler(AgentState& config, std::chrono::system_clock::time_point service_start)
        : config_(&config), service_start_(service_start) {}

    // The address the service listens on, for the Host check: the configured host and the bound
    // port. Until it is set, any Host passes.
    void set_listening_address(std::string host, unsigned short port);

    // How long a signature request may wait for the user, from its arrival.
    std::chrono::milliseconds confirm_timeout() const { return confirm_timeout_; }
    void set_confirm_timeout(std::chrono::milliseconds timeout) { confirm_timeout_ = timeout; }

    // The parser's own error page for a request it refused.
    std::string reject(const http::ParserRejection& rejection) const;

    AgentState& config() const { return *config_; }
    std::chrono::system_clock::time_point service_start() const { return service_start_; }
    // Whether `host` (a Host header's value) names the address the service listens on.
    bool host_allowed(std::string_view host) const;
    // The refusals of this service (every copy of the handler shares them): a refused request
    // that is not written in full leaves no other line either.
    logging::RefusalLog& refusals() const { return *refusals_; }
    // The questions put to the user for pages that want to list every certificate (shared by
    // every copy of the handler, like the refusals).
    ListingQuestions& listing_questions() const { return *listing_questions_; }

private:
    AgentState* config_;
    std::shared_ptr<logging::RefusalLog> refusals_ = std::make_shared<logging::RefusalLog>();
    std::shared_ptr<ListingQuestions> listing_questions_ = std::make_shared<ListingQuestions>();
    std::chrono::system_clock::time_point service_start_;
    std::string listen_host_;
    unsigned short listen_port_ = 0;
    std::chrono::milliseconds confirm_timeout_{std::chrono::seconds(CONFIRM_TIMEOUT_SECONDS)};
};

BoundSignerHandler make_handler(AgentState& cfg,
                                std::chrono::system_clock::time_point service_start);

// What the request driver does after the head: answer at once, read and drop the body first (a
// refused request), or read the body of a signature request into sign().
struct NextStep {
    enum class Kind { respond, drain, read_sign_body };
    Kind kind = Kind::respond;
    std::size_t body_bytes = 0;  // for drain and read_sign_body
};

// One request on one connection.
class SignerHandler {
public:
    SignerHandler(const BoundSignerHandler& server, const http::RequestHead& head,
                  std::chrono::steady_clock::time_point arrival = std::chrono::steady_clock::now());
    ~SignerHandler();
    SignerHandler(const SignerHandler&) = delete;
    SignerHandler& operator=(const SignerHandler&) = delete;

    // Dispatches the request by method and path after the Host and Origin checks.
    NextStep begin();
    // A refused request's body has been read (or the client stopped sending): the refusal.
    void after_drain();
    // The signature request of a read_sign_body step.
    SignExchange& sign() { return *sign_; }
    // Writes the signature request's decided answer (none for a client that went away).
    void answer_sign();

    // The answer written so far, handed over (the handler keeps nothing).
    Response take_response() { return std::move(out_); }

    // For the endpoints: request headers by name (case-insensitive, first occurrence), the shared
    // state, the request's arrival.
    std::optional<std::string_view> header(std::string_view name) const {
        return head_.header(name);
    }
    AgentState& config() const { return server_.config(); }
    const BoundSignerHandler& server() const { return server_; }
    std::chrono::steady_clock::time_point arrival() const { return arrival_; }

    // Writes a complete JSON answer: logs its summary line, then the status line (and the access
    // line), the headers and the body. `large` names a member whose text is the base64 of bytes
    // sent after the rest has been written (see Response).
    void send_json(int status, const boost::json::object& data,
                   const Base64Member* large = nullptr);

private:
    NextStep answer_preflight();
    NextStep answer_get();
    NextStep answer_post();
    // The Host and Origin checks; a refusal is answered once the body has been drained.
    std::optional<NextStep> check_host_and_origin();
    void send_status_line(int status);
    void send_cors_headers();
    void send_vary();

    void handle_health();
    void handle_certificates();
    // GET /certificates' members for the user's set: "certificates" and "certificates_allowed".
    void add_certificate_set(boost::json::object& body, const CertificateCatalog& catalog);

    const BoundSignerHandler& server_;
    const http::RequestHead& head_;
    std::chrono::steady_clock::time_point arrival_;
    // Whether the Origin header is on the allow-list as it was when the request arrived.
    bool origin_allowed_;
    Response out_;
    // The refusal to send once a refused request's body has been drained.
    int refusal_status_ = 0;
    std::string refusal_message_;
    std::unique_ptr<SignExchange> sign_;
    // A refusal counted for a later summary instead of written: the answer writes no line.
    bool quiet_ = false;
};

// The log key of the error pages: a refusal any caller can provoke, counted under this key.
inline constexpr std::string_view ERROR_PAGE_LOG_KEY = "http.server format=code {}, message {}";

// The parser's own error answer: an HTML page with `Connection: close` and no CORS headers,
// logged (when `logged`) as an "http.server" line followed by the access line. HEAD requests get
// no page body.
std::string error_page_response(int status, const std::string& message,
                                std::string_view request_line, bool with_body = true,
                                bool logged = true);

// How many bytes of a refused request's body are read before the refusal is sent: its
// Content-Length, at most MAX_BODY_BYTES; 0 when the header is absent or not a whole number.
std::size_t drain_length(const http::RequestHead& head);

}  // namespace quorvel
