#include "server/handler.hpp"

#include "core/logging.hpp"
#include "core/text.hpp"
#include "core/version.hpp"
#include "crypto/certificate.hpp"
#include "crypto/signer.hpp"
#include "server/base64.hpp"
#include "server/http_response.hpp"
#include "server/json_writer.hpp"
#include "server/memory.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

namespace quorvel {
namespace {

namespace bj = boost::json;

constexpr std::string_view NONE_TEXT = "\u2014";  // a missing value in log lines

const std::shared_ptr<spdlog::logger>& handler_log() {
    static const auto logger = logging::get("quorvel.server.handler");
    return logger;
}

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

std::string member_text_or_none(const bj::object& body, std::string_view key) {
    const bj::value* value = body.if_contains(key);
    return value ? value_text(*value) : std::string(NONE_TEXT);
}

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
        if (large && large->key == "signed_bytes") {
            b64_len = base64::encoded_size(large->bytes.size());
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
            message ? _sanitize_for_log(value_text(*message)) : std::string());
        return;
    }
    const bj::value* status_member = body.if_contains("status");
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
        if (certificate->is_null()) {
            handler_log()->info("http.response summary=certificates status={} certificate=null",
                                status);
        } else if (const auto* info = certificate->if_object()) {
            const bj::value* cn = info->if_contains("subject_cn");
            std::string text = cn ? _sanitize_for_log(value_text(*cn)) : std::string();
            if (text.empty()) {
                text = NONE_TEXT;
            }
            handler_log()->info("http.response summary=certificates status={} subject_cn={}",
                                status, text);
        }
    }
}

void log_access(std::string_view request_line, int status) {
    handler_log()->info("http.access {} status={} size=-", _sanitize_for_log(request_line), status);
}

std::string_view route_path(std::string_view target) {
    return target.substr(0, target.find('?'));
}

bj::object forbidden(std::string_view message) {
    bj::object body;
    body["error"] = "FORBIDDEN";
    body["message"] = message;
    return body;
}

}  // namespace

std::size_t MemoryBodySource::read_some(char* dst, std::size_t size) {
    const std::size_t n = std::min(size, data_.size());
    std::copy_n(data_.data(), n, dst);
    data_.remove_prefix(n);
    return n;
}

BoundSignerHandler make_handler(AppConfig& cfg,
                                std::chrono::system_clock::time_point service_start) {
    return BoundSignerHandler(cfg, service_start);
}

std::string BoundSignerHandler::handle(const http::RequestHead& head, BodySource& body) const {
    return SignerHandler(*this, head, body).handle();
}

std::string BoundSignerHandler::reject(const http::ParserRejection& rejection) const {
    return error_page_response(rejection.status, rejection.message, rejection.request_line);
}

std::string handle_raw_request(std::string_view request, const BoundSignerHandler& server,
                               const http::ParserLimits& limits) {
    http::RequestParser parser(limits);
    std::size_t consumed = 0;
    auto result = parser.feed(request, consumed);
    if (result == http::RequestParser::Result::need_more) {
        result = parser.finish();
    }
    switch (result) {
        case http::RequestParser::Result::complete: {
            MemoryBodySource body(request.substr(consumed));
            return server.handle(parser.head(), body);
        }
        case http::RequestParser::Result::rejected:
            return server.reject(parser.rejection());
        default:
            return {};
    }
}

std::string error_page_response(int status, const std::string& message,
                                std::string_view request_line, bool with_body) {
    handler_log()->info("http.server format={} args=({}, '{}')", "code {}, message {}", status,
                        message);
    log_access(request_line, status);
    const std::string reason(http::reason_phrase(status));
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
    if (with_body) {
        out += page;
    }
    return out;
}

SignerHandler::SignerHandler(const BoundSignerHandler& server, const http::RequestHead& head,
                             BodySource& body)
    : server_(server), head_(head), body_(body) {}

std::string SignerHandler::handle() {
    const std::string& method = head_.method;
    if (method == "OPTIONS") {
        do_OPTIONS();
    } else if (method == "GET") {
        do_GET();
    } else if (method == "POST") {
        do_POST();
    } else {
        out_ = error_page_response(
            501, fmt::format("Unsupported method ({})", _sanitize_for_log(method, 40)),
            head_.request_line, method != "HEAD");
    }
    return take_response();
}

void SignerHandler::do_OPTIONS() {
    if (!_check_origin()) {
        return;
    }
    send_status_line(204);
    send_cors_headers();
    out_ += "Content-Length: 0\r\n\r\n";
}

void SignerHandler::do_GET() {
    if (!_check_origin()) {
        return;
    }
    const std::string_view path = route_path(head_.target);
    if (path == "/health") {
        _handle_health();
    } else if (path == "/certificates") {
        _handle_certificates();
    } else {
        bj::object body;
        body["error"] = "NOT_FOUND";
        body["message"] = "Rota não encontrada.";
        _send_json(404, body);
    }
}

void SignerHandler::do_POST() {
    if (!_check_origin()) {
        return;
    }
    if (route_path(head_.target) == "/sign") {
        _handle_sign();
    } else {
        bj::object body;
        body["error"] = "NOT_FOUND";
        body["message"] = "Rota não encontrada.";
        _send_json(404, body);
    }
}

bool SignerHandler::origin_allowed() const {
    const std::string_view origin = header("Origin").value_or("");
    if (origin.empty()) {
        return false;
    }
    const auto& allowed = config().server.allowed_origins;
    return std::find(allowed.begin(), allowed.end(), origin) != allowed.end();
}

bool SignerHandler::_check_origin() {
    const std::string_view origin = header("Origin").value_or("");
    if (origin.empty()) {
        handler_log()->warn("cors.rejected missing_origin");
        _drain_request_body();
        _send_json(403, forbidden("Cabeçalho Origin obrigatório."));
        return false;
    }
    if (!origin_allowed()) {
        // Control characters are blanked: the value comes from whoever opened the connection.
        handler_log()->warn("cors.rejected origin={}", _sanitize_for_log(origin));
        _drain_request_body();
        _send_json(403, forbidden("Origem não autorizada."));
        return false;
    }
    return true;
}

// Reads the unread body of a refused request, so that closing the connection does not reset it
// before the client has read the 403 answer.
void SignerHandler::_drain_request_body() {
    const auto length = http::parse_whole_number(header("Content-Length").value_or("0"));
    if (!length || *length <= 0) {
        return;
    }
    long long left = std::min(*length, MAX_BODY_BYTES);
    try {
        char scratch[64 * 1024];
        while (left > 0) {
            const auto chunk = static_cast<std::size_t>(std::min<long long>(left, sizeof scratch));
            const std::size_t n = body_.read_some(scratch, chunk);
            if (n == 0) {
                break;
            }
            left -= static_cast<long long>(n);
        }
    } catch (const std::exception&) {
        // A client that goes away or stalls still gets its answer attempted.
    }
}

void SignerHandler::send_status_line(int status) {
    log_access(head_.request_line, status);
    out_ += http::status_line_and_server_headers(status);
}

void SignerHandler::send_cors_headers() {
    if (origin_allowed()) {
        out_ += "Access-Control-Allow-Origin: ";
        out_ += *header("Origin");
        out_ += "\r\n";
    }
    out_ +=
        "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\n"
        "Access-Control-Allow-Headers: Content-Type, X-Request-ID\r\n"
        "Access-Control-Max-Age: 3600\r\n";
}

void SignerHandler::_send_json(int status, const bj::object& data, const Base64Member* large) {
    // The body with the large member's text left out; `splice` marks where it goes.
    std::string text = "{";
    std::size_t splice = std::string::npos;
    bool first = true;
    for (const auto& member : data) {
        if (!first) text += ", ";
        first = false;
        json::append_string(text, member.key());
        text += ": ";
        if (large && splice == std::string::npos && member.key() == large->key) {
            text += '"';
            splice = text.size();
            text += '"';
        } else {
            json::append(text, member.value());
        }
    }
    text += '}';
    const std::size_t large_size =
        splice == std::string::npos ? 0 : base64::encoded_size(large->bytes.size());
    const std::size_t body_size = text.size() + large_size;

    log_response_summary(status, data, body_size, splice == std::string::npos ? nullptr : large);
    send_status_line(status);
    out_ += fmt::format("Content-Type: application/json; charset=utf-8\r\nContent-Length: {}\r\n",
                        body_size);
    send_cors_headers();
    out_ += "\r\n";
    if (splice == std::string::npos) {
        out_ += text;
        return;
    }
    out_.reserve(out_.size() + body_size);
    advise_huge_pages(out_.data(), out_.capacity());
    out_.append(text, 0, splice);
    base64::append(out_, large->bytes);
    out_.append(text, splice);
}

void SignerHandler::_handle_health() {
    const std::shared_ptr<Signer> loader = config().get_loader();
    bool valid = false;
    if (loader && loader->certificate()) {
        valid = !describe_certificate(loader->certificate()).is_expired;
    }
    const auto uptime = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now() - server_.service_start());
    bj::object body;
    body["status"] = "ok";
    body["version"] = PRODUCT_VERSION;
    body["certificate_configured"] = loader != nullptr;
    body["certificate_valid"] = valid;
    body["uptime_seconds"] = static_cast<std::int64_t>(uptime.count());
    _send_json(200, body);
}

void SignerHandler::_handle_certificates() {
    const std::shared_ptr<Signer> loader = config().get_loader();
    bj::object body;
    if (!loader) {
        body["certificate"] = nullptr;
        _send_json(200, body);
        return;
    }
    const X509* cert = loader->certificate();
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
    _send_json(200, body);
}

}  // namespace quorvel
