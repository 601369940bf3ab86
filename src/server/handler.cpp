/*
 * Answers HTTP requests to the local signing service. begin() picks the answer by method, and GET,
 * POST and OPTIONS first pass check_host_and_origin(), which prepares a 403 for a foreign Host or
 * an Origin that is missing or not on the list. The answer gathers in out_ as text, optionally
 * with bytes to be sent as base64 and a tail, while the returned NextStep tells the caller whether
 * a body must be drained or read first. BoundSignerHandler holds what outlasts one request, such
 * as the configuration, the listening address and the limiter that keeps bursts of refusals from
 * filling the log.
 */
#include "server/handler.hpp"

#include "core/logging.hpp"
#include "core/text.hpp"
#include "core/version.hpp"
#include "crypto/certificate.hpp"
#include "crypto/signer.hpp"
#include "server/base64.hpp"
#include "server/certificate_entries.hpp"
#include "server/http_response.hpp"
#include "server/json_writer.hpp"
#include "server/logs.hpp"

#include <fmt/format.h>
#include <boost/json/array.hpp>

#include <algorithm>
#include <stdexcept>

namespace quorvel {
namespace {

namespace bj = boost::json;

// A JSON value as it appears in a log line: strings as themselves, yes/no as True/False.
std::string value_text(const bj::value& value) {
    if (const auto* s = value.if_string()) {
        return std::string(s->data(), s->size());
    }
    if (const auto* b = value.if_bool()) {
        return logging::bool_text(*b);
    }
    return json::to_text(value);
}

// An absent member gives NONE_TEXT, whereas one that is present but null is written by
// json::to_text().
std::string member_text_or_none(const bj::object& body, std::string_view key) {
    const bj::value* value = body.if_contains(key);
    return value ? value_text(*value) : std::string(NONE_TEXT);
}

// Null, false, zero and empty values count as no error, so a body with "error": null goes on to
// the later summary rules instead of being logged as a failure.
bool is_truthy(const bj::value& value) {
    switch (value.kind()) {
        case bj::kind::null:
            return false;
        case bj::kind::bool_:
            return value.get_bool();
        case bj::kind::int64:
            return value.get_int64() != 0;
        case bj::kind::uint64:
            return value.get_uint64() != 0;
        case bj::kind::double_:
            return value.get_double() != 0.0;
        case bj::kind::string:
            return !value.get_string().empty();
        case bj::kind::array:
            return !value.get_array().empty();
        case bj::kind::object:
            return !value.get_object().empty();
    }
    return false;
}

// The response-summary line for a JSON answer, chosen by the first rule that fits the body.
void log_response_summary(int status, const bj::object& body, std::size_t json_bytes,
                          const Base64Member* large) {
    if (const bj::value* signed_bytes = body.if_contains("signed_bytes")) {
        std::size_t b64_len = 0;
        // The body holds no base64 text for a spliced member, so its length is computed: 1000
        // bytes give (1000 + 2) / 3 * 4 = 1336 characters.
        if (large && large->key == "signed_bytes") {
            b64_len = base64::encoded_size(large->bytes->size());
        } else {
            b64_len = value_text(*signed_bytes).size();
        }
        handler_log()->info(
            "http.response summary=sign_ok status={} json_bytes={} signed_b64_len={} request_id={}",
            status, json_bytes, b64_len, member_text_or_none(body, "request_id"));
        return;
    }
    if (const bj::value* error = body.if_contains("error"); error && is_truthy(*error)) {
        const bj::value* message = body.if_contains("message");
        handler_log()->info(
            "http.response summary=api_error status={} error={} request_id={} message={}", status,
            value_text(*error), member_text_or_none(body, "request_id"),
            message ? sanitize_for_log(value_text(*message)) : std::string());
        return;
    }
    const bj::value* status_member = body.if_contains("status");
    // A status of "ok" is not enough by itself; certificate_configured is what tells a health
    // answer from other bodies.
    if (status_member && status_member->is_string() && status_member->get_string() == "ok" &&
        body.contains("certificate_configured")) {
        handler_log()->info(
            "http.response summary=health status={} cert_configured={} cert_valid={} uptime_s={}",
            status, member_text_or_none(body, "certificate_configured"),
            member_text_or_none(body, "certificate_valid"),
            member_text_or_none(body, "uptime_seconds"));
        return;
    }
    if (const bj::value* certificate = body.if_contains("certificate")) {
        // With the set: how many certificates were listed, and whether the page may see them all.
        std::string set_text;
        // Without a "certificates" array set_text stays empty, and the line ends after the single
        // certificate.
        if (const bj::value* listed = body.if_contains("certificates");
            listed && listed->is_array()) {
            set_text =
                fmt::format(" certificates={} certificates_allowed={}", listed->get_array().size(),
                            member_text_or_none(body, "certificates_allowed"));
        }
        if (certificate->is_null()) {
            handler_log()->info("http.response summary=certificates status={} certificate=null{}",
                                status, set_text);
        } else if (const auto* info = certificate->if_object()) {
            const bj::value* cn = info->if_contains("subject_cn");
            std::string text = cn ? sanitize_for_log(value_text(*cn)) : std::string();
            if (text.empty()) {
                text = NONE_TEXT;
            }
            handler_log()->info("http.response summary=certificates status={} subject_cn={}{}",
                                status, text, set_text);
        }
    }
}

void log_access(std::string_view request_line, int status) {
    handler_log()->info("http.access {} status={} size=-", sanitize_for_log(request_line), status);
}

// Without a query find() gives npos and substr() keeps the whole target; "/sign?x=1" gives
// "/sign". The result is a view into `target` and must not outlive it.
std::string_view route_path(std::string_view target) {
    return target.substr(0, target.find('?'));
}

}  // namespace

// An absent, unreadable, zero or negative Content-Length leaves nothing to drain. Larger values
// are cut to MAX_BODY_BYTES, so a refused client cannot have the service read an unbounded body.
std::size_t drain_length(const http::RequestHead& head) {
    const auto length = http::parse_whole_number(head.header("Content-Length").value_or("0"));
    if (!length || *length <= 0) {
        return 0;
    }
    return static_cast<std::size_t>(std::min(*length, MAX_BODY_BYTES));
}

BoundSignerHandler make_handler(AgentState& cfg,
                                std::chrono::system_clock::time_point service_start) {
    return BoundSignerHandler(cfg, service_start);
}

void BoundSignerHandler::set_listening_address(std::string host, unsigned short port) {
    listen_host_ = std::move(host);
    listen_port_ = port;
}

bool BoundSignerHandler::host_allowed(std::string_view host) const {
    // Until set_listening_address() has given an address there is nothing to compare with, and
    // every host passes.
    if (listen_host_.empty()) {
        return true;
    }
    // The name part and an optional ":port"; an IPv6 address comes in brackets.
    std::string_view name = host;
    std::string_view port;
    const std::size_t colon = host.rfind(':');
    const std::size_t bracket = host.rfind(']');
    // A colon inside the brackets belongs to the IPv6 address, so a port is split off only when
    // the last colon follows the last bracket: "[::1]:8080" gives "[::1]" and "8080", while
    // "[::1]" stays whole.
    if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
        name = host.substr(0, colon);
        port = host.substr(colon + 1);
    }
    // A Host without a port passes this test whatever the listening port is; one that names a port
    // must match it as text, so "08080" does not equal "8080".
    if (!port.empty() && port != std::to_string(listen_port_)) {
        return false;
    }
    if (port.empty() && colon != std::string_view::npos &&
        (bracket == std::string_view::npos || colon > bracket)) {
        return false;  // "host:" with nothing after the colon
    }
    const std::string lower = ascii_lower(name);
    if (lower == "localhost") {
        return true;
    }
    // listen_host_ holds the IPv6 address bare, while a Host header writes it in brackets, hence
    // the two spellings.
    return listen_host_ == "::1" ? lower == "[::1]" : lower == "127.0.0.1";
}

std::string BoundSignerHandler::reject(const http::ParserRejection& rejection) const {
    // admit() decides only whether the refusal is written to the log; the client gets the same
    // page either way.
    const bool logged = refusals_->admit(handler_log(), ERROR_PAGE_LOG_KEY, spdlog::level::info);
    return error_page_response(rejection.status, rejection.message, rejection.request_line, true,
                               logged);
}

std::string error_page_response(int status, const std::string& message,
                                std::string_view request_line, bool with_body, bool logged) {
    if (logged) {
        // The string with "code {}" is an argument, not a format, so its braces reach the log as
        // they stand.
        handler_log()->info("http.server format={} args=({}, '{}')", "code {}, message {}", status,
                            message);
        log_access(request_line, status);
    }
    const std::string reason(http::reason_phrase(status));
    // The message can carry text from the request, such as the name of an unsupported method, so
    // it is escaped before it enters the page.
    const std::string page = fmt::format(
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<title>{0} {1}</title>\n</head>\n<body>\n<h1>{0} "
        "{1}</h1>\n<p>{2}.</p>\n</body>\n</html>\n",
        status, http::html_escape(reason), http::html_escape(message));
    std::string out = http::status_line_and_server_headers(status);
    out += fmt::format(
        "Connection: close\r\nContent-Type: text/html; charset=utf-8\r\n"
        "Content-Length: {}\r\n\r\n",
        page.size());
    // Content-Length above gives the page's size even when the page is left out, which is what
    // HTTP expects of an answer to HEAD.
    if (with_body) {
        out += page;
    }
    return out;
}

namespace {

// An absent Origin is read as an empty one and refused before the list is consulted, so a true
// result guarantees that the header exists and is not empty.
bool origin_on_allow_list(const AgentState& cfg, const http::RequestHead& head) {
    const std::string_view origin = head.header("Origin").value_or("");
    return !origin.empty() && cfg.server.allowed_origins.contains(origin);
}

}  // namespace

SignerHandler::SignerHandler(const BoundSignerHandler& server, const http::RequestHead& head,
                             std::chrono::steady_clock::time_point arrival)
    : server_(server),
      head_(head),
      arrival_(arrival),
      // Read once: the answer's checks and headers agree even if the list is replaced meanwhile.
      origin_allowed_(origin_on_allow_list(server.config(), head)) {}

SignerHandler::~SignerHandler() = default;

NextStep SignerHandler::begin() {
    const std::string& method = head_.method;
    if (method == "OPTIONS") {
        return answer_preflight();
    }
    if (method == "GET") {
        return answer_get();
    }
    if (method == "POST") {
        return answer_post();
    }
    // HEAD arrives here with the other unsupported methods and gets the headers of the 501 page
    // without its body.
    const bool logged =
        server_.refusals().admit(handler_log(), ERROR_PAGE_LOG_KEY, spdlog::level::info);
    out_.text = error_page_response(
        501, fmt::format("Unsupported method ({})", sanitize_for_log(method, 40)),
        head_.request_line, method != "HEAD", logged);
    return {};
}

NextStep SignerHandler::answer_preflight() {
    if (auto refused = check_host_and_origin()) {
        return *refused;
    }
    // out_.text is built strictly in sending order: the status line opens it, headers follow, and
    // the blank line closes them. A header added after that blank line would be taken for body.
    send_status_line(204);
    send_cors_headers();
    // A page on a public address may call a loopback service only with this permission (Private
    // Network Access); the agent gives it to the origins it allows anyway.
    const auto private_network = header("Access-Control-Request-Private-Network");
    if (private_network && ascii_lower(trim(*private_network)) == "true") {
        out_.text += "Access-Control-Allow-Private-Network: true\r\n";
    }
    send_vary();
    out_.text += "Content-Length: 0\r\n\r\n";
    return {};
}

NextStep SignerHandler::answer_get() {
    if (auto refused = check_host_and_origin()) {
        return *refused;
    }
    const std::string_view path = route_path(head_.target);
    if (path == "/health") {
        handle_health();
    } else if (path == "/certificates") {
        handle_certificates();
    } else {
        bj::object body;
        body["error"] = "NOT_FOUND";
        body["message"] = "Rota não encontrada.";
        send_json(404, body);
    }
    return {};
}

NextStep SignerHandler::answer_post() {
    if (auto refused = check_host_and_origin()) {
        return *refused;
    }
    if (route_path(head_.target) != "/sign") {
        bj::object body;
        body["error"] = "NOT_FOUND";
        body["message"] = "Rota não encontrada.";
        send_json(404, body);
        return {};
    }
    // The time limit counts from the request's arrival, not from this point, so time already spent
    // on the request shortens what is left.
    sign_ = std::make_unique<SignExchange>(config(), head_, arrival_ + server_.confirm_timeout());
    // False from start() means no body is wanted and the answer can be sent now. Otherwise the
    // caller is told to read body_length() bytes for the exchange.
    if (!sign_->start()) {
        answer_sign();
        return {};
    }
    return {NextStep::Kind::read_sign_body, sign_->body_length()};
}

// Returns nullopt when the request may go on. Otherwise it returns the step the caller must take,
// with the 403 either written already or left for after_drain().
std::optional<NextStep> SignerHandler::check_host_and_origin() {
    // Any page can send refused requests by the thousand: each kind is written in full only at
    // the start of a burst, and the answers of those that are only counted write no line either.
    const auto in_full = [this](std::string_view key) {
        // quiet_ outlives this check: send_json() and send_status_line() consult it when the 403
        // is written, which may be after a drain. One branch at most runs per request, so admit()
        // is asked no more than once here.
        quiet_ = !server_.refusals().admit(handler_log(), key);
        return !quiet_;
    };
    // A page of another site that gets its name to resolve to 127.0.0.1 (DNS rebinding) sends its
    // own name as Host; only the service's own address is answered.
    if (const auto host = header("Host"); host && !server_.host_allowed(*host)) {
        if (in_full("host.rejected")) {
            handler_log()->warn("host.rejected host={}", sanitize_for_log(*host));
        }
        refusal_message_ = "Host não permitido.";
    } else if (const std::string_view origin = header("Origin").value_or(""); origin.empty()) {
        if (in_full("cors.rejected")) {
            handler_log()->warn("cors.rejected missing_origin");
        }
        refusal_message_ = "Cabeçalho Origin obrigatório.";
    } else if (!origin_allowed_) {
        // Control characters are blanked: the value comes from whoever opened the connection.
        if (in_full("cors.rejected")) {
            handler_log()->warn("cors.rejected origin={}", sanitize_for_log(origin));
        }
        refusal_message_ = "Origem não autorizada.";
    } else {
        return std::nullopt;
    }
    refusal_status_ = 403;
    // The unread body is read first, so that closing the connection does not reset it before the
    // client has read the answer.
    const std::size_t length = drain_length(head_);
    // Nothing has been written to out_ at this point. The caller reads the body away and then
    // calls after_drain(), which builds the answer from the status and message kept above.
    if (length > 0) {
        return NextStep{NextStep::Kind::drain, length};
    }
    after_drain();
    return NextStep{};
}

// Depends on check_host_and_origin() having set refusal_status_ and refusal_message_; it serves
// both the drained case and the one without a body.
void SignerHandler::after_drain() {
    bj::object body;
    body["error"] = "FORBIDDEN";
    body["message"] = refusal_message_;
    send_json(refusal_status_, body);
}

void SignerHandler::answer_sign() {
    // With no answer from the exchange out_ stays untouched. The pointer to `large` is good only
    // during the call, since `answer` is local; send_json() therefore hands the bytes themselves
    // to out_.stream.
    if (const std::optional<JsonAnswer> answer = sign_->answer()) {
        send_json(answer->status, answer->body, answer->large ? &*answer->large : nullptr);
    }
}

void SignerHandler::send_status_line(int status) {
    // Refusals that are merely counted leave no access line, though the client still receives the
    // full answer.
    if (!quiet_) {
        log_access(head_.request_line, status);
    }
    out_.text += http::status_line_and_server_headers(status);
}

void SignerHandler::send_cors_headers() {
    // The header can be dereferenced because origin_allowed_ is true only for a non-empty Origin.
    // The one origin is echoed rather than the whole list, as browsers accept a single value here.
    if (origin_allowed_) {
        out_.text += "Access-Control-Allow-Origin: ";
        out_.text += *header("Origin");
        out_.text += "\r\n";
    }
    out_.text +=
        "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\n"
        "Access-Control-Allow-Headers: Content-Type, X-Request-ID\r\n"
        "Access-Control-Max-Age: 3600\r\n";
}

void SignerHandler::send_vary() {
    // The answer depends on the Origin: a cache must not hand one origin's answer to another.
    if (origin_allowed_) {
        out_.text += "Vary: Origin\r\n";
    }
}

// Serializes the body member by member so that a large one need not be held in memory as base64:
// its place is left as an empty pair of quotes and its bytes travel apart in out_.stream.
void SignerHandler::send_json(int status, const bj::object& data, const Base64Member* large) {
    // The body with the large member's text left out; `splice` marks where it goes.
    std::string text = "{";
    std::size_t splice = std::string::npos;
    bool first = true;
    for (const auto& member : data) {
        if (!first) text += ", ";
        first = false;
        json::append_string(text, member.key());
        text += ": ";
        // Only the first member with the matching key is spliced; if `large` has no bytes, the
        // member's own value is written as usual.
        if (large && large->bytes && splice == std::string::npos && member.key() == large->key) {
            text += '"';
            splice = text.size();
            text += '"';
        } else {
            json::append(text, member.value());
        }
    }
    text += '}';
    const bool spliced = splice != std::string::npos;
    // Content-Length must count the base64 text that is not in `text`. A body with just
    // "signed_bytes" of 3 bytes has 20 characters here and 4 more of base64, so 24 are announced.
    const std::size_t large_size = spliced ? base64::encoded_size(large->bytes->size()) : 0;
    const std::size_t body_size = text.size() + large_size;

    if (!quiet_) {
        log_response_summary(status, data, body_size, spliced ? large : nullptr);
    }
    send_status_line(status);
    out_.text += fmt::format(
        "Content-Type: application/json; charset=utf-8\r\nContent-Length: {}\r\n", body_size);
    send_cors_headers();
    send_vary();
    out_.text += "\r\n";
    if (!spliced) {
        out_.text += text;
        return;
    }
    // out_.text ends with the opening quote and out_.tail starts with the closing one, so the
    // encoded stream has to be sent exactly between them. Base64 characters need no JSON escaping.
    out_.text.append(text, 0, splice);
    out_.stream = large->bytes;
    out_.tail.assign(text, splice);
}

void SignerHandler::handle_health() {
    // The shared pointer keeps the signer alive for this call, even if the configuration switches
    // to another one meanwhile.
    const std::shared_ptr<Signer> loader = config().active_signer();
    bool valid = false;
    // No signer, or one without a certificate, is reported as not valid, and the answer is still a
    // 200: health tells the state rather than failing on it.
    if (loader && loader->certificate()) {
        valid = !certificate_expired(loader->certificate());
    }
    const auto uptime = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now() - server_.service_start());
    bj::object body;
    body["status"] = "ok";
    body["version"] = PRODUCT_VERSION;
    body["certificate_configured"] = loader != nullptr;
    body["certificate_valid"] = valid;
    body["uptime_seconds"] = static_cast<std::int64_t>(uptime.count());
    send_json(200, body);
}

void SignerHandler::handle_certificates() {
    const std::shared_ptr<Signer> loader = config().active_signer();
    bj::object body;
    if (!loader) {
        body["certificate"] = nullptr;
    } else {
        const X509* cert = loader->certificate();
        // Having no signer is a normal state and is answered with null above; a signer without a
        // certificate is an internal error, so it leaves through an exception and no answer is
        // written here.
        if (!cert) {
            throw std::runtime_error("the active signer holds no certificate to describe");
        }
        const CertificateInfo info = describe_certificate(cert);
        bj::object certificate;
        certificate["serial"] = info.serial_hex;
        certificate["subject_cn"] = info.subject_cn;
        certificate["issuer_cn"] = info.issuer_cn;
        certificate["valid_from"] = info.valid_from;
        certificate["valid_to"] = info.valid_to;
        certificate["is_expired"] = info.is_expired;
        certificate["key_algorithm"] = info.key_algorithm;
        body["certificate"] = std::move(certificate);
    }
    // Without a catalog the body holds "certificate" alone, and "certificates" and
    // "certificates_allowed" are absent rather than empty.
    if (const std::shared_ptr<CertificateCatalog> catalog = config().certificate_catalog()) {
        add_certificate_set(body, *catalog);
    }
    send_json(200, body);
}

void SignerHandler::add_certificate_set(bj::object& body, const CertificateCatalog& catalog) {
    // The whole set tells every identity the user holds (an accountant's clients among them):
    // a page sees it only once the user allowed its origin. Until then it sees the default, and
    // the user is asked, without making the page wait for the answer.
    const std::string origin(header("Origin").value_or(""));
    const bool allowed = config().certificates.listing_origins.contains(origin);
    const auto now = std::chrono::system_clock::now();
    bj::array listed;
    bool hidden = false;
    for (const CertificateEntry& entry : catalog.entries()) {
        // For an origin not yet allowed, a set of three with one default lists that one entry and
        // marks the rest as hidden; the page learns of the limit from certificates_allowed being
        // false.
        if (allowed || entry.is_default) {
            listed.emplace_back(certificate_entry_json(entry, now));
        } else {
            hidden = true;
        }
    }
    body["certificates"] = std::move(listed);
    body["certificates_allowed"] = allowed;
    // A user whose set holds the default alone is not asked about a list that shows nothing more.
    if (hidden) {
        // The question's time limit counts from the request's arrival, as it does for signing.
        // This answer keeps the shortened list whatever the user replies; a later request reads
        // listing_origins again.
        server_.listing_questions().ask(config().confirmations, origin,
                                        arrival_ + server_.confirm_timeout());
    }
}

}  // namespace quorvel
