// Request handling on a client held in memory (the service's own request driver, without a
// socket): dispatch, origin check, CORS, the JSON writer's framing, the status endpoints and the
// log lines each answer produces.

#include "server/handler.hpp"
#include "server/memory_service.hpp"

#include "core/version.hpp"
#include "server/base64.hpp"

#include "server_test_support.hpp"
#include "support/test_pki.hpp"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include <regex>

using namespace quorvel;
using namespace quorvel::test;
namespace bj = boost::json;

namespace {

// Compared as a whole vector, so the order counts and one header too many fails as surely as a
// missing one. Access-Control-Allow-Origin and Vary belong to answers for an accepted origin;
// refusals lack the first, and the parser's error pages use a list of their own.
const std::vector<std::string> JSON_HEADERS = {"Server",
                                               "Date",
                                               "Content-Type",
                                               "Content-Length",
                                               "Access-Control-Allow-Origin",
                                               "Access-Control-Allow-Methods",
                                               "Access-Control-Allow-Headers",
                                               "Access-Control-Max-Age",
                                               "Vary"};

// Each test starts with its own configuration and log capture. `answer` also builds a new handler
// for each request, so whatever a handler remembers between requests, such as the refusals it has
// already logged, starts afresh. A test that needs that memory, or an address to listen on, has to
// build its own handler and keep it, as the burst test does.
class HandlerTest : public ::testing::Test {
protected:
    // Starts without a signer: /sign answers 503 and /certificates answers null until `use_signer`
    // or the test itself sets one.
    std::unique_ptr<AgentState> cfg = make_test_config();
    LogCapture logs;

    // Sends one request text through a handler bound to `cfg` and parses the raw answer. `start`
    // is the moment from which /health counts its uptime, so a test that passes a time five
    // seconds back reads an uptime of about five.
    HttpResponse answer(const std::string& request, std::chrono::system_clock::time_point start =
                                                        std::chrono::system_clock::now()) {
        const BoundSignerHandler server = make_handler(*cfg, start);
        return parse_response(MemoryService(server).exchange(request));
    }

    // Issues a fresh P-256 certificate from the shared test authority and makes it the active
    // signer, replacing any earlier one. The validity offsets in `options` are seconds relative to
    // now, negative for the past. Without the chain, the signer gets an empty list of issuers.
    void use_signer(const CertOptions& options, bool with_chain = true) {
        const auto& pki = TestPki::shared();
        Issued issued = pki.issue(KeyType::P256, options);
        cfg->set_active_signer(
            std::make_shared<TestSigner>(std::move(issued.cert), std::move(issued.key),
                                         with_chain ? pki.chain() : std::vector<X509Ptr>{}));
    }
};

// The text pointers are borrowed. Those made with c_str() point into strings of the test body,
// which must outlive the table.
struct RouteCase {
    const char* request;
    int status;
    const char* body_start;  // the body begins with this
};

// Every request carries an allowed origin, so a 404 here comes from the routing and not from the
// origin check that runs before it.
TEST_F(HandlerTest, RoutesByMethodAndExactPath) {
    const std::string o = std::string("Origin: ") + TEST_ORIGIN + "\r\n";
    const std::string not_found = R"({"error": "NOT_FOUND", "message": "Rota não encontrada."})";
    // Stops after the version because the rest of the health body depends on the signer and on the
    // uptime.
    const std::string health_start =
        std::string(R"({"status": "ok", "version": ")") + PRODUCT_VERSION + R"(", )";
    // The rows pin how a target is matched: the query is cut off at the first question mark, and
    // several leading slashes count as one. Nothing else is normalised. A trailing slash, another
    // letter case, a percent-encoded letter or a fragment makes a different path, and so 404. A
    // known path with the wrong method is also 404, not 405.
    const std::vector<RouteCase> cases = {
        {"GET /health HTTP/1.0\r\n", 200, health_start.c_str()},
        {"GET /health?probe=1&x=/sign HTTP/1.0\r\n", 200, R"({"status": "ok")"},
        {"GET ///health HTTP/1.0\r\n", 200, R"({"status": "ok")"},
        {"GET /health/ HTTP/1.0\r\n", 404, not_found.c_str()},
        {"GET /Health HTTP/1.0\r\n", 404, not_found.c_str()},
        {"GET /%68ealth HTTP/1.0\r\n", 404, not_found.c_str()},
        {"GET /health#x HTTP/1.0\r\n", 404, not_found.c_str()},
        {"GET /sign HTTP/1.0\r\n", 404, not_found.c_str()},
        {"GET / HTTP/1.0\r\n", 404, not_found.c_str()},
        {"POST /health HTTP/1.0\r\n", 404, not_found.c_str()},
        {"POST /sign/ HTTP/1.0\r\n", 404, not_found.c_str()},
        {"GET /certificates HTTP/1.0\r\n", 200, R"({"certificate": null})"},
        {"GET /certificates?all HTTP/1.1\r\n", 200, R"({"certificate": null})"},
        // Reaches the sign endpoint, which answers on its own (no signer is configured here).
        {"POST /sign?x=1 HTTP/1.0\r\nContent-Length: 26\r\n", 503,
         R"({"error": "CERTIFICATE_NOT_CONFIGURED", )"},
    };
    for (const auto& c : cases) {
        // Each table entry stops after its last header line, so the Origin header and the blank
        // line that ends the head are added here.
        std::string request = c.request;
        request += o + "\r\n";
        // Only the sign case announces a body. The text has exactly the 26 bytes of its
        // Content-Length: 18 up to and including the colon, one blank, six for the quoted value
        // and one closing brace. Changing the text means changing the number in the table.
        if (c.status == 503) request += R"({"document_bytes": "aGk="})";
        const HttpResponse r = answer(request);
        EXPECT_EQ(r.status, c.status) << c.request;
        // Compares only the prefix. A body shorter than the expected start gives a shorter
        // substring, so it fails the comparison instead of passing.
        EXPECT_EQ(r.body.substr(0, std::strlen(c.body_start)), c.body_start) << c.request;
        EXPECT_TRUE(r.complete) << c.request;
    }
}

TEST_F(HandlerTest, JsonAnswersCarryTheHeadersInOrder) {
    const HttpResponse r = answer(allowed_request("GET", "/health"));
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.status_line, "HTTP/1.0 200 OK");
    EXPECT_EQ(r.header_names(), JSON_HEADERS);
    EXPECT_EQ(r.header("Server"), std::string("quorvel/") + PRODUCT_VERSION);
    // The time cannot be known beforehand, so only the form is checked: English day and month
    // names, a two-digit day and GMT, as HTTP dates are written whatever the locale of the
    // machine.
    EXPECT_TRUE(std::regex_match(
        *r.header("Date"),
        std::regex(
            R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT)")))
        << *r.header("Date");
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
    // Holds for the body as received, in bytes. It would break if the length were taken before the
    // JSON text is complete.
    EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), TEST_ORIGIN);
    EXPECT_EQ(r.header("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
    EXPECT_EQ(r.header("Access-Control-Allow-Headers"), "Content-Type, X-Request-ID");
    EXPECT_EQ(r.header("Access-Control-Max-Age"), "3600");
    // The answer depends on the Origin, so caches must keep one per origin.
    EXPECT_EQ(r.header("Vary"), "Origin");
    // The JSON text ends with its closing brace, and no newline is added after it.
    EXPECT_NE(r.body.back(), '\n');
}

// The check is an exact text comparison that runs before the routing and applies to every method
// tried, preflights included: POST /health, which has no route, gets 403 here and not 404.
TEST_F(HandlerTest, OriginCheckRefusesMissingAndUnlistedOrigins) {
    struct Case {
        const char* origin_header;  // nullptr: no header
        const char* message;
        const char* warning;
    };
    // An empty Origin is treated as a missing one, not as an unlisted one. Another letter case or
    // a trailing slash makes an origin unlisted, since nothing is normalised. In the last row the
    // escape byte is replaced by a blank before the origin is logged, so it cannot act on a
    // terminal that shows the log.
    const Case cases[] = {
        {nullptr, "Cabeçalho Origin obrigatório.", "cors.rejected missing_origin"},
        {"Origin: \r\n", "Cabeçalho Origin obrigatório.", "cors.rejected missing_origin"},
        {"Origin: https://evil.example\r\n", "Origem não autorizada.",
         "cors.rejected origin=https://evil.example"},
        {"Origin: HTTPS://APP.EXAMPLE\r\n", "Origem não autorizada.",
         "cors.rejected origin=HTTPS://APP.EXAMPLE"},
        {"Origin: https://app.example/\r\n", "Origem não autorizada.",
         "cors.rejected origin=https://app.example/"},
        {"Origin: https://evil\x1b[31m.example\r\n", "Origem não autorizada.",
         "cors.rejected origin=https://evil [31m.example"},
    };
    for (const char* method : {"GET", "POST", "OPTIONS"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(method) + " " +
                         (c.origin_header ? c.origin_header : "(none)"));
            // The whole log is compared below, so the lines of the previous case have to go first.
            logs.clear();
            std::string request = std::string(method) + " /health HTTP/1.0\r\n";
            if (c.origin_header) request += c.origin_header;
            const HttpResponse r = answer(request + "\r\n");
            EXPECT_EQ(r.status, 403);
            EXPECT_EQ(r.body,
                      std::string(R"({"error": "FORBIDDEN", "message": ")") + c.message + "\"}");
            // Without this header a browser does not let the page read the answer. The other three
            // CORS headers are sent even with a refusal.
            EXPECT_FALSE(r.header("Access-Control-Allow-Origin").has_value());
            EXPECT_EQ(r.header("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
            EXPECT_EQ(r.header("Access-Control-Allow-Headers"), "Content-Type, X-Request-ID");
            EXPECT_EQ(r.header("Access-Control-Max-Age"), "3600");
            // Three lines in a fixed order: the reason, the summary of the JSON answer, then the
            // access line. The dash after request_id stands for a body without that member, and
            // the size in the access line is a plain hyphen.
            const std::vector<std::string> expected = {
                c.warning,
                std::string("http.response summary=api_error status=403 error=FORBIDDEN "
                            "request_id=— message=") +
                    c.message,
                std::string("http.access ") + method + " /health HTTP/1.0 status=403 size=-",
            };
            EXPECT_EQ(logs.messages(HANDLER_LOGGER), expected);
            // The reason comes first and is logged as a warning, which makes refusals easy to
            // filter by level.
            EXPECT_EQ(logs.records().front().level, spdlog::level::warn);
        }
    }
}

// The header repeats the origin that asked, so this answer names the extension where the other
// tests see TEST_ORIGIN.
TEST_F(HandlerTest, CompanionOriginIsAlwaysAllowed) {
    const HttpResponse r = answer(std::string("GET /health HTTP/1.0\r\nOrigin: ") +
                                  COMPANION_EXTENSION_ORIGIN + "\r\n\r\n");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), COMPANION_EXTENSION_ORIGIN);
}

// A preflight is answered before any route is looked up: a path that does not exist and the bare
// asterisk get the same 204 as /sign.
TEST_F(HandlerTest, PreflightAnswers204WithCorsHeadersAndNoBody) {
    for (const char* target : {"/sign", "/anything?x", "*"}) {
        logs.clear();
        const HttpResponse r = answer(allowed_request("OPTIONS", target));
        EXPECT_EQ(r.status_line, "HTTP/1.0 204 No Content");
        // Differs from the JSON list in two ways: there is no Content-Type, since there is no
        // body, and Content-Length comes last instead of before the CORS headers.
        const std::vector<std::string> names = {"Server",
                                                "Date",
                                                "Access-Control-Allow-Origin",
                                                "Access-Control-Allow-Methods",
                                                "Access-Control-Allow-Headers",
                                                "Access-Control-Max-Age",
                                                "Vary",
                                                "Content-Length"};
        EXPECT_EQ(r.header_names(), names);
        EXPECT_EQ(r.header("Content-Length"), "0");
        EXPECT_EQ(r.body, "");
        // The access line only: a preflight has no response-summary line.
        EXPECT_EQ(logs.messages(HANDLER_LOGGER),
                  std::vector<std::string>{std::string("http.access OPTIONS ") + target +
                                           " HTTP/1.0 status=204 size=-"});
    }
}

// The permission is given only when the origin is allowed and the request header says true. The
// origin check comes first, so a page that is not on the list gets its 403 even though it asked
// correctly.
TEST_F(HandlerTest, PreflightAskingForThePrivateNetworkGetsItOnlyForAllowedOrigins) {
    struct Case {
        const char* name;
        const char* origin;
        const char* request_header;  // Access-Control-Request-Private-Network, nullptr: none
        int status;
        std::optional<std::string> allow;  // Access-Control-Allow-Private-Network
    };
    // The request value is compared without regard to case or surrounding blanks, so " TRUE "
    // counts as asking. The answer is the plain word true, not an echo of what was sent.
    const Case cases[] = {
        {"allowed origin asks", TEST_ORIGIN, "true", 204, "true"},
        {"allowed origin, other case and blanks", TEST_ORIGIN, " TRUE ", 204, "true"},
        {"allowed origin does not ask", TEST_ORIGIN, nullptr, 204, std::nullopt},
        {"allowed origin asks something else", TEST_ORIGIN, "false", 204, std::nullopt},
        {"other origin asks", "https://evil.example", "true", 403, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::pair<std::string, std::string>> headers{{"Origin", c.origin}};
        // A null pointer leaves the header out altogether, which is a different case from sending
        // it with another value.
        if (c.request_header) {
            headers.emplace_back("Access-Control-Request-Private-Network", c.request_header);
        }
        const HttpResponse r = answer(request_text("OPTIONS", "/sign", headers));
        EXPECT_EQ(r.status, c.status);
        // Both sides are optional values, so a case with nullopt demands that the header be
        // absent, not merely empty.
        EXPECT_EQ(r.header("Access-Control-Allow-Private-Network"), c.allow);
        // Vary only where the answer names the origin.
        EXPECT_EQ(r.header("Vary").has_value(), c.status == 204);
    }
}

// The Host header is compared with the address the handler was told it listens on. Each request
// has an allowed origin, so a 403 can only come from this check.
TEST_F(HandlerTest, OnlyTheListeningAddressIsAcceptedAsHost) {
    struct Case {
        const char* listen_host;
        const char* host;  // nullptr: no Host header
        bool allowed;
    };
    const Case cases[] = {
        {"127.0.0.1", nullptr, true},
        {"127.0.0.1", "127.0.0.1", true},
        {"127.0.0.1", "127.0.0.1:65432", true},
        {"127.0.0.1", "localhost", true},
        {"127.0.0.1", "LocalHost:65432", true},
        {"127.0.0.1", "127.0.0.1:8080", false},
        {"127.0.0.1", "127.0.0.1:", false},
        {"127.0.0.1", "rebind.example", false},
        {"127.0.0.1", "rebind.example:65432", false},
        {"127.0.0.1", "127.0.0.1.nip.io:65432", false},
        {"127.0.0.1", "[::1]:65432", false},
        {"127.0.0.1", "", false},
        {"localhost", "127.0.0.1:65432", true},
        {"localhost", "localhost:65432", true},
        {"::1", "[::1]:65432", true},
        {"::1", "[::1]", true},
        {"::1", "localhost:65432", true},
        {"::1", "127.0.0.1:65432", false},
        {"::1", "::1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.listen_host) + " / " + (c.host ? c.host : "(none)"));
        logs.clear();
        BoundSignerHandler server = make_handler(*cfg, std::chrono::system_clock::now());
        // Has to be set before the request is sent, since the check compares Host with this
        // address and port. `answer` cannot be used here because it builds a handler without
        // setting them.
        server.set_listening_address(c.listen_host, 65432);
        std::vector<std::pair<std::string, std::string>> headers{{"Origin", TEST_ORIGIN}};
        // An empty string still adds the header, so the empty and the missing Host stay two
        // separate cases.
        if (c.host) headers.emplace_back("Host", c.host);
        const HttpResponse r =
            parse_response(MemoryService(server).exchange(request_text("GET", "/health", headers)));
        if (c.allowed) {
            EXPECT_EQ(r.status, 200);
        } else {
            // Only rows with a Host may be marked as refused: the expected log line is built from
            // `c.host`, which must not be null here.
            EXPECT_EQ(r.status, 403);
            EXPECT_EQ(r.body, R"({"error": "FORBIDDEN", "message": "Host não permitido."})");
            EXPECT_TRUE(logs.contains(HANDLER_LOGGER, spdlog::level::warn,
                                      "host.rejected host=" + std::string(c.host)));
        }
    }
}

// Refusals are grouped by kind, and while a burst lasts only the first of each kind is logged. The
// ones held back lose all their lines, the access line included, and are counted for a later
// summary.
TEST_F(HandlerTest, RefusalsRepeatedInABurstAreWrittenOncePerKindAndCounted) {
    struct Case {
        const char* name;
        std::string request;
        int status;
        // What the first refusal of the burst writes; empty for a refusal of a kind written
        // already.
        std::vector<std::string> first_lines;
    };
    // The shared start of the summary line for both kinds of 403; each row adds its own message.
    const std::string forbidden =
        "http.response summary=api_error status=403 error=FORBIDDEN request_id=— message=";
    // The order of the rows matters. The missing origin comes after the unlisted one and shares
    // its kind, so it writes nothing even in the first round. The same goes for the 501 after the
    // 505, since both are logged as http.server error pages, whatever their status. Moving either
    // row forward would shift the expected lines to it.
    const Case cases[] = {
        {"Host of another name",
         request_text("GET", "/health", {{"Origin", TEST_ORIGIN}, {"Host", "rebind.example"}}),
         403,
         {"host.rejected host=rebind.example", forbidden + "Host não permitido.",
          "http.access GET /health HTTP/1.0 status=403 size=-"}},
        {"origin not on the list",
         "GET /health HTTP/1.0\r\nOrigin: https://evil.example\r\n\r\n",
         403,
         {"cors.rejected origin=https://evil.example", forbidden + "Origem não autorizada.",
          "http.access GET /health HTTP/1.0 status=403 size=-"}},
        {"no origin: the same kind",
         "POST /sign HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc",
         403,
         {}},
        {"request the parser refuses",
         "GET /health HTTP/2.0\r\n\r\n",
         505,
         {"http.server format=code {}, message {} args=(505, 'Invalid HTTP version (2.0)')",
          "http.access GET /health HTTP/2.0 status=505 size=-"}},
        {"unsupported method: an error page too", "PUT /sign HTTP/1.0\r\n\r\n", 501, {}},
    };
    // One handler serves all the rounds because the record of refusals lives in it. With a new
    // handler for each request, every refusal would be the first of its kind.
    BoundSignerHandler server = make_handler(*cfg, std::chrono::system_clock::now());
    server.set_listening_address("127.0.0.1", 65432);
    MemoryService service(server);
    constexpr int ROUNDS = 3;
    // Round 0 writes the first line of each kind; the later rounds must write nothing at all for a
    // refusal while still answering with the same status.
    for (int round = 0; round < ROUNDS; ++round) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
            logs.clear();
            const HttpResponse r = parse_response(service.exchange(c.request));
            EXPECT_EQ(r.status, c.status);  // only the log is spared, never the answer
            EXPECT_EQ(logs.messages(HANDLER_LOGGER),
                      round == 0 ? c.first_lines : std::vector<std::string>{});
        }
        // A request that is served is written every time, in the middle of the burst too.
        logs.clear();
        EXPECT_EQ(parse_response(service.exchange(allowed_request("GET", "/health"))).status, 200);
        EXPECT_EQ(logs.starting_with("http.access GET /health HTTP/1.0 status=200").size(), 1u);
    }
    logs.clear();
    // Writes the pending summaries at once, so the test need not wait for a burst to end.
    server.refusals().flush_all();
    // Two rows in three rounds make six refusals for cors.rejected and six for http.server; one of
    // each was written, which leaves five. The single host row gives three refusals and leaves
    // two. The summaries do not follow the order of the first refusals, in which the host came
    // before the origin.
    const std::vector<std::string> summaries = {
        "cors.rejected suppressed=" + std::to_string(2 * ROUNDS - 1),
        "host.rejected suppressed=" + std::to_string(ROUNDS - 1),
        "http.server format=code {}, message {} suppressed=" + std::to_string(2 * ROUNDS - 1),
    };
    EXPECT_EQ(logs.messages(HANDLER_LOGGER), summaries);
}

// These requests fail while the request itself is being read, before the origin check: none of
// them gets a 403 although most have no Origin, and the one with an allowed origin still gets no
// CORS headers.
TEST_F(HandlerTest, ParserErrorPagesAreHtmlWithoutCors) {
    struct Case {
        std::string request;
        int status;
        const char* server_line;
        const char* access_line;
    };
    // Methods are case-sensitive, so "get" is unsupported. A version that is well formed but not
    // served gives 505, while one that is not a number gives 400. For the overlong request line
    // the access line has two blanks in a row, because no request line was kept; with an overlong
    // header the request line had already been read and is logged as usual.
    const Case cases[] = {
        {"PUT /sign HTTP/1.0\r\n\r\n", 501,
         "http.server format=code {}, message {} args=(501, 'Unsupported method (PUT)')",
         "http.access PUT /sign HTTP/1.0 status=501 size=-"},
        {"get /health HTTP/1.0\r\nOrigin: https://app.example\r\n\r\n", 501,
         "http.server format=code {}, message {} args=(501, 'Unsupported method (get)')",
         "http.access get /health HTTP/1.0 status=501 size=-"},
        {"GET /health HTTP/2.0\r\n\r\n", 505,
         "http.server format=code {}, message {} args=(505, 'Invalid HTTP version (2.0)')",
         "http.access GET /health HTTP/2.0 status=505 size=-"},
        {"GET /health HTTP/1.x\r\n\r\n", 400,
         "http.server format=code {}, message {} args=(400, 'Bad request version')",
         "http.access GET /health HTTP/1.x status=400 size=-"},
        {"GET " + std::string(9000, 'a') + " HTTP/1.0\r\n\r\n", 414,
         "http.server format=code {}, message {} args=(414, 'Request line too long')",
         "http.access  status=414 size=-"},
        {"GET /health HTTP/1.0\r\nX: " + std::string(9000, 'a') + "\r\n\r\n", 431,
         "http.server format=code {}, message {} args=(431, 'Line too long')",
         "http.access GET /health HTTP/1.0 status=431 size=-"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        logs.clear();
        const HttpResponse r = answer(c.request);
        EXPECT_EQ(r.status, c.status);
        // No Access-Control header and no Vary, which sets these pages apart from the JSON
        // refusals.
        const std::vector<std::string> names = {"Server", "Date", "Connection", "Content-Type",
                                                "Content-Length"};
        EXPECT_EQ(r.header_names(), names);
        EXPECT_EQ(r.header("Connection"), "close");
        EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
        EXPECT_TRUE(r.complete);
        EXPECT_NE(r.body.find("<html"), std::string::npos);
        EXPECT_NE(r.body.find(std::to_string(c.status)), std::string::npos);
        // The error line comes before the access line, and there is no http.response line, since
        // that summary belongs to JSON answers.
        EXPECT_EQ(logs.messages(HANDLER_LOGGER),
                  (std::vector<std::string>{c.server_line, c.access_line}));
    }
    // HEAD is not offered: its page announces a length but carries no body.
    const HttpResponse head = answer("HEAD /health HTTP/1.0\r\n\r\n");
    EXPECT_EQ(head.status, 501);
    EXPECT_EQ(head.body, "");
    EXPECT_NE(head.header("Content-Length"), "0");
}

// The 501 message quotes the method as it was sent, so a method that looks like a tag would become
// markup in the page if it were not escaped.
TEST_F(HandlerTest, MessagesInErrorPagesAreEscaped) {
    const HttpResponse r = answer("<script> /x HTTP/1.0\r\n\r\n");
    EXPECT_EQ(r.status, 501);
    EXPECT_EQ(r.body.find("<script>"), std::string::npos);
    EXPECT_NE(r.body.find("&lt;script&gt;"), std::string::npos);
}

// A refused request may still have its body on the way. Closing a socket with unread bytes can
// reset the connection and lose the answer, so the handler reads the body off first, but never
// more than MAX_BODY_BYTES.
TEST_F(HandlerTest, RefusedRequestsHaveTheirBodyDrainedWithinTheLimit) {
    struct Case {
        const char* name;
        const char* origin;  // nullptr: no Origin header
        std::string content_length;
        std::size_t available;
        std::size_t left_unread;
    };
    const std::size_t limit = static_cast<std::size_t>(MAX_BODY_BYTES);
    // With one byte more than the limit, exactly the limit is read and 1 is left. A body that ends
    // early, 1000 bytes of 2000, is read to its end without an error. A length that is negative or
    // not a number says nothing about how much to read, so nothing is read and all 1000 bytes
    // stay. In the last row the origin is accepted and GET /health has no use for a body, so it
    // stays unread too.
    const Case cases[] = {
        {"disallowed origin", "https://evil.example", "1000", 1000, 0},
        {"missing origin", nullptr, "1000", 1000, 0},
        {"body shorter than announced", "https://evil.example", "2000", 1000, 0},
        {"beyond the limit", "https://evil.example", std::to_string(limit + 1), limit + 1, 1},
        {"not a number", "https://evil.example", "many", 1000, 1000},
        {"negative", "https://evil.example", "-3", 1000, 1000},
        {"allowed origin is not drained by the check", TEST_ORIGIN, "1000", 1000, 1000},
    };
    // The service is kept in a variable because `unread` is asked after the exchange. It counts
    // for the latest exchange alone: the row after the one that leaves 1 expects 1000, not 1001.
    const BoundSignerHandler server = make_handler(*cfg, std::chrono::system_clock::now());
    MemoryService service(server);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string head = "GET /health HTTP/1.0\r\n";
        if (c.origin) head += std::string("Origin: ") + c.origin + "\r\n";
        head += "Content-Length: " + c.content_length + "\r\n\r\n";
        const std::string body(c.available, 'x');
        // The head and the body as two writes: the body is read from the stream, not with the
        // head.
        const HttpResponse r = parse_response(service.exchange({head, body}));
        // The pointer is checked before the view is made from it, and the view makes this a
        // comparison of text instead of addresses.
        EXPECT_EQ(r.status, c.origin && std::string_view(c.origin) == TEST_ORIGIN ? 200 : 403);
        EXPECT_EQ(service.unread(), c.left_unread);
    }
}

// Each case replaces the active signer and then reads the same state twice, from the JSON body and
// from the log line.
TEST_F(HandlerTest, HealthReportsTheSignerState) {
    struct Case {
        const char* name;
        std::function<void()> setup;
        bool configured;
        bool valid;
    };
    // Taken once, before any certificate is issued. The handler is told it started five seconds
    // earlier, and the time spent on the cases adds to that, which is why 6 is accepted as well as
    // 5.
    const auto now = std::chrono::system_clock::now();
    // The two flags are independent: a signer without a certificate counts as configured but not
    // valid. A certificate that starts tomorrow is reported as valid, because the flag looks at
    // the end of the validity period and not at its beginning.
    const Case cases[] = {
        {"no signer", [&] { cfg->set_active_signer(nullptr); }, false, false},
        {"valid certificate", [&] { use_signer({}); }, true, true},
        {"expired yesterday",
         [&] {
             // From ten days ago until one day ago, in seconds.
             CertOptions o;
             o.not_before_offset = -10 * 86400;
             o.not_after_offset = -86400;
             use_signer(o);
         },
         true, false},
        {"not yet valid",
         [&] {
             // From one day to two days ahead, in seconds.
             CertOptions o;
             o.not_before_offset = 86400;
             o.not_after_offset = 2 * 86400;
             use_signer(o);
         },
         true, true},
        {"signer without certificate",
         [&] { cfg->set_active_signer(std::make_shared<TestSigner>()); }, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.setup();
        logs.clear();
        const HttpResponse r =
            answer(allowed_request("GET", "/health"), now - std::chrono::seconds(5));
        ASSERT_EQ(r.status, 200);
        // The version is written out here instead of being taken from PRODUCT_VERSION, so this
        // pattern has to change together with the product version. The three groups are the two
        // flags and the uptime.
        const std::regex shape(
            R"(\{"status": "ok", "version": "1\.0\.0", "certificate_configured": (true|false), "certificate_valid": (true|false), "uptime_seconds": (\d+)\})");
        std::smatch m;
        ASSERT_TRUE(std::regex_match(r.body, m, shape)) << r.body;
        EXPECT_EQ(m[1], c.configured ? "true" : "false");
        EXPECT_EQ(m[2], c.valid ? "true" : "false");
        const int uptime = std::stoi(m[3]);
        EXPECT_TRUE(uptime == 5 || uptime == 6) << uptime;
        const auto lines = logs.starting_with("http.response");
        ASSERT_EQ(lines.size(), 1u);
        // The log writes the flags with a capital letter while the JSON body has them in lower
        // case. The uptime must be the very number that was answered, not one measured again.
        EXPECT_EQ(lines[0],
                  fmt::format("http.response summary=health status=200 cert_configured={} "
                              "cert_valid={} uptime_s={}",
                              c.configured ? "True" : "False", c.valid ? "True" : "False", uptime));
    }
    // Right after the start the uptime is zero.
    const HttpResponse fresh = answer(allowed_request("GET", "/health"));
    EXPECT_EQ(bj::parse(fresh.body).at("uptime_seconds"), 0);
}

TEST_F(HandlerTest, CertificatesDescribesTheActiveSignersCertificate) {
    CertOptions options = CertOptions::with_cn("Assinante Ação 日本");
    options.serial = {0x1A, 0x2B, 0x3C};
    use_signer(options);
    const HttpResponse r = answer(allowed_request("GET", "/certificates"));
    ASSERT_EQ(r.status, 200);
    const std::regex shape(
        R"(\{"certificate": \{"serial": "1A:2B:3C", "subject_cn": "Assinante Ação 日本", "issuer_cn": "[^"]+", )"
        R"("valid_from": "\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+00:00", "valid_to": "\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+00:00", )"
        R"("is_expired": false, "key_algorithm": "ECDSA-secp256r1"\}\})");
    EXPECT_TRUE(std::regex_match(r.body, shape)) << r.body;
    // The length counts bytes, not characters.
    EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
    EXPECT_EQ(logs.starting_with("http.response"),
              std::vector<std::string>{
                  "http.response summary=certificates status=200 subject_cn=Assinante Ação 日本"});
}

TEST_F(HandlerTest, CertificateSummarySanitisesTheCommonName) {
    use_signer(CertOptions::with_cn("Linha\nQuebrada\x01"));
    const HttpResponse r = answer(allowed_request("GET", "/certificates"));
    ASSERT_EQ(r.status, 200);
    EXPECT_NE(r.body.find(R"("subject_cn": "Linha\nQuebrada\u0001")"), std::string::npos) << r.body;
    EXPECT_EQ(logs.starting_with("http.response"),
              std::vector<std::string>{
                  "http.response summary=certificates status=200 subject_cn=Linha Quebrada"});
}

// Having no certificate is an ordinary answer with status 200, not an error, and the summary line
// says null where it would otherwise give the name.
TEST_F(HandlerTest, CertificatesWithoutSignerIsNullAndLoggedSo) {
    const HttpResponse r = answer(allowed_request("GET", "/certificates"));
    EXPECT_EQ(r.body, R"({"certificate": null})");
    EXPECT_EQ(
        logs.messages(HANDLER_LOGGER),
        (std::vector<std::string>{"http.response summary=certificates status=200 certificate=null",
                                  "http.access GET /certificates HTTP/1.0 status=200 size=-"}));
}

// Runs the whole way from the request to the question and the signature without a socket, with the
// scripted confirmer in the place of the person.
TEST_F(HandlerTest, SignRequestsAreAskedSignedAndAnsweredOnAClientHeldInMemory) {
    use_signer({});
    ScriptedConfirmer confirmer;
    confirmer.install(*cfg);
    const std::string body = std::string(R"({"document_bytes": ")") +
                             base64::encode(as_bytes("doc")) +
                             R"(", "document_name": "contrato.pdf"})";
    struct Case {
        const char* name;
        bool approve;
        int status;
        const char* error;  // nullptr: signed
    };
    for (const Case c : {Case{"approved", true, 200, nullptr},
                         Case{"declined", false, 403, "SIGNATURE_DECLINED"}}) {
        SCOPED_TRACE(c.name);
        // Has to be set before the request is sent, because `answer` returns only when the
        // question has been settled.
        confirmer.set_answer(c.approve);
        const HttpResponse r = answer(allowed_request("POST", "/sign", body));
        ASSERT_TRUE(r.complete);
        EXPECT_EQ(r.status, c.status);
        const bj::object json = bj::parse(r.body).as_object();
        // The check for "MI" works because a DER SEQUENCE starts with byte 0x30 and, when it is
        // longer than 127 bytes, goes on with a length byte from 0x80 to 0x8F. The first six bits
        // give 12, which is M, and the next six give 8, which is I.
        if (c.error) {
            EXPECT_EQ(json.at("error"), c.error);
        } else {
            // The envelope, a DER SEQUENCE, sent as base64 after the rest of the answer.
            EXPECT_TRUE(json.at("signed_bytes").as_string().starts_with("MI"));
            EXPECT_EQ(json.at("digest_algorithm"), "SHA-256");
        }
    }
    // The confirmer keeps its list over both cases: the declined request was asked too, and
    // neither was asked twice.
    EXPECT_EQ(confirmer.asked(), (std::vector<std::string>{"contrato.pdf", "contrato.pdf"}));
}

// Drives `SignerHandler` directly, so the way the answer is put together can be seen before
// anything is sent. A large value is not copied into the JSON text; it is encoded from its bytes
// while it is being sent.
TEST_F(HandlerTest, SendJsonSplicesALargeMemberAndSummarisesIt) {
    const BoundSignerHandler server = make_handler(*cfg, std::chrono::system_clock::now());
    // Stands in for a parsed request. The request line is what the access line repeats, and the
    // Origin decides the CORS headers.
    http::RequestHead head;
    head.request_line = "POST /sign HTTP/1.0";
    head.method = "POST";
    head.target = "/sign";
    head.headers.push_back({"Origin", TEST_ORIGIN});

    struct Case {
        const char* name;
        std::size_t large_size;  // bytes behind "signed_bytes"; 0: a plain text member
        bool with_request_id;
    };
    for (const Case c : {Case{"spliced", 100000, false}, Case{"spliced one byte", 1, true},
                         Case{"plain text member", 0, false}}) {
        SCOPED_TRACE(c.name);
        logs.clear();
        // Filled with i * 31 cut to one byte, so 9 * 31 = 279 becomes 23. The values repeat only
        // after 256 bytes, so a piece lost, repeated or moved while the value is encoded in parts
        // changes the text.
        auto data = std::make_shared<Bytes>(c.large_size);
        for (std::size_t i = 0; i < data->size(); ++i) {
            (*data)[i] = static_cast<std::uint8_t>(i * 31);
        }
        bj::object body;
        // The empty string marks the place where the large value goes. Without a large value the
        // member has its own text, QUJD, which is base64 for ABC.
        body["signed_bytes"] = c.large_size ? "" : "QUJD";
        body["signer_name"] = "Zé";
        if (c.with_request_id) body["request_id"] = "abc";
        const Base64Member large{"signed_bytes", ByteChain::of(data)};
        SignerHandler handler(server, head);
        // The large member is found in the body by its name. A null pointer makes this an ordinary
        // JSON answer.
        handler.send_json(200, body, c.large_size ? &large : nullptr);
        const Response response = handler.take_response();
        EXPECT_EQ(response.stream != nullptr, c.large_size > 0);  // sent after the text, encoded
        // Joins the text and the encoded stream as a client would receive them, so all three cases
        // can be checked in the same way.
        const HttpResponse r = parse_response(response.whole());
        ASSERT_TRUE(r.complete);
        const std::string b64 = c.large_size ? base64::encode(*data) : "QUJD";
        // The value has to appear at its own place, before signer_name, and not at the end of the
        // object, even though it is encoded separately.
        std::string expected = R"({"signed_bytes": ")" + b64 + R"(", "signer_name": "Zé")";
        if (c.with_request_id) expected += R"(, "request_id": "abc")";
        expected += "}";
        EXPECT_EQ(r.body, expected);
        // The length must be known before the value is encoded. For 100000 bytes the base64 part
        // is 33334 groups of four, 133336 characters; for one byte it is 4, padding included.
        EXPECT_EQ(r.header("Content-Length"), std::to_string(expected.size()));
        // json_bytes counts the whole body with the spliced value, and signed_b64_len counts the
        // value alone, so neither may be taken from the body with its empty placeholder.
        EXPECT_EQ(
            logs.messages(HANDLER_LOGGER),
            (std::vector<std::string>{
                fmt::format(
                    "http.response summary=sign_ok status=200 json_bytes={} signed_b64_len={} "
                    "request_id={}",
                    expected.size(), b64.size(), c.with_request_id ? "abc" : "—"),
                "http.access POST /sign HTTP/1.0 status=200 size=-"}));
    }
}

TEST_F(HandlerTest, ErrorSummaryCarriesCodeIdentifierAndSanitisedMessage) {
    const BoundSignerHandler server = make_handler(*cfg, std::chrono::system_clock::now());
    http::RequestHead head;
    head.request_line = "POST /sign HTTP/1.0";
    struct Case {
        bj::object body;
        // Null means the case with the shortened message, whose line is built below. An empty
        // string means that no summary line is expected.
        const char* summary;
    };
    // In the log a newline in the message becomes a blank, a missing message leaves nothing after
    // the equals sign, and 300 characters are cut to 200. The identifier comes from the body, with
    // a dash when there is none.
    const Case cases[] = {
        {bj::object{{"error", "X"}, {"message", "a\nb"}, {"request_id", "r-1"}},
         "http.response summary=api_error status=422 error=X request_id=r-1 message=a b"},
        {bj::object{{"error", "X"}, {"message", "line\nbreak"}},
         "http.response summary=api_error status=422 error=X request_id=— message=line break"},
        {bj::object{{"error", "X"}, {"message", std::string(300, 'm')}}, nullptr},
        {bj::object{{"error", "X"}},
         "http.response summary=api_error status=422 error=X request_id=— message="},
        // An empty "error" does not count; with nothing else to match, no summary line is written.
        {bj::object{{"error", ""}, {"message", "m"}}, ""},
    };
    for (const auto& c : cases) {
        logs.clear();
        SignerHandler handler(server, head);
        // The summary is written during this call, since the lines are read without taking the
        // response.
        handler.send_json(422, c.body);
        const auto lines = logs.starting_with("http.response");
        // Null has to be ruled out first, because the next condition reads the first character.
        if (c.summary == nullptr) {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0],
                      "http.response summary=api_error status=422 error=X request_id=— message=" +
                          std::string(200, 'm'));
        } else if (*c.summary == '\0') {
            EXPECT_TRUE(lines.empty());
        } else {
            EXPECT_EQ(lines, std::vector<std::string>{c.summary});
        }
    }
}

}  // namespace
