/*
 * Drives the request-head parser with literal text and checks the result, the parsed head or the
 * rejection, and the number of bytes taken. Most tests go through parse(), which feeds a fresh
 * parser either in one call or byte by byte, and can then signal the end of the stream. Running
 * the same input both ways shows that the answer does not depend on how the bytes are split. The
 * parser is returned with the result, because head() and rejection() are read from it afterwards.
 * The last test covers the separate whole-number reader.
 */
#include "server/http_parser.hpp"

#include <gtest/gtest.h>

#include <string>

using quorvel::http::ParserLimits;
using quorvel::http::RequestParser;
using Result = RequestParser::Result;

namespace {

// Owns the parser, so the head or the rejection can still be read after parse() returns.
struct Outcome {
    Result result;
    RequestParser parser;
    std::size_t consumed = 0;  // bytes of the input taken by the head
};

// Feeds the whole input at once, or one byte at a time, and ends the stream when asked.
Outcome parse(const std::string& input, bool bytewise = false, bool end_of_stream = false,
              ParserLimits limits = {}) {
    Outcome out{Result::need_more, RequestParser(limits)};
    if (bytewise) {
        // Stops at the first result other than need_more, so bytes after the head are never
        // offered in this mode. An empty input makes no feed() call and stays at need_more.
        for (std::size_t i = 0; i < input.size() && out.result == Result::need_more; ++i) {
            std::size_t used = 0;
            out.result = out.parser.feed(input.substr(i, 1), used);
            // Each feed() reports only its own bytes, so the total has to be summed here; the
            // single call below writes it directly.
            out.consumed += used;
        }
    } else {
        out.result = out.parser.feed(input, out.consumed);
    }
    // finish() is called only while the parser is undecided, so a result already reached by feed()
    // is not replaced.
    if (end_of_stream && out.result == Result::need_more) {
        out.result = out.parser.finish();
    }
    return out;
}

struct RejectCase {
    const char* name;
    std::string input;
    int status;
    const char* message;
};

// Each case pairs one malformed head with the exact status and message: 505 for an unsupported
// version, 400 for bad syntax, 414 and 431 for lines over their limits.
TEST(RequestParser, RejectsMalformedHeadsWithTheParsersOwnStatus) {
    // The same defaults that parse() hands to the parser, so the two oversized cases follow the
    // limits if they change. The request line exceeds its limit by the 14 bytes around the run of
    // letters, the header line by the 3 bytes of its name, colon and blank.
    const ParserLimits limits;
    const RejectCase cases[] = {
        {"version 2.0", "GET / HTTP/2.0\r\n\r\n", 505, "Invalid HTTP version (2.0)"},
        {"version 10.1", "GET / HTTP/10.1\r\n\r\n", 505, "Invalid HTTP version (10.1)"},
        {"version checked before word count", "GET / x HTTP/3.0\r\n\r\n", 505,
         "Invalid HTTP version (3.0)"},
        {"version without minor", "GET / HTTP/1\r\n\r\n", 400, "Bad request version"},
        {"version letters", "GET / HTTP/1.a\r\n\r\n", 400, "Bad request version"},
        {"version lower case", "GET / http/1.0\r\n\r\n", 400, "Bad request version"},
        {"version too many digits", "GET / HTTP/12345678901.0\r\n\r\n", 400, "Bad request version"},
        {"version three parts", "GET / HTTP/1.0.1\r\n\r\n", 400, "Bad request version"},
        {"two words", "GET /\r\n\r\n", 400, "Bad request syntax"},
        {"one word", "GET\r\n\r\n", 400, "Bad request syntax"},
        {"four words", "GET / x HTTP/1.0\r\n\r\n", 400, "Bad request syntax"},
        {"header without colon", "GET / HTTP/1.0\r\nOrigin\r\n\r\n", 400, "Bad header line"},
        {"header with empty name", "GET / HTTP/1.0\r\n: x\r\n\r\n", 400, "Bad header line"},
        {"blank inside header name", "GET / HTTP/1.0\r\nX Y: z\r\n\r\n", 400, "Bad header line"},
        {"folded header line", "GET / HTTP/1.0\r\nA: b\r\n  c\r\n\r\n", 400, "Bad header line"},
        {"request line too long",
         "GET /" + std::string(limits.max_request_line, 'a') + " HTTP/1.0\r\n\r\n", 414,
         "Request line too long"},
        {"header line too long",
         "GET / HTTP/1.0\r\nX: " + std::string(limits.max_header_line, 'a') + "\r\n\r\n", 431,
         "Line too long"},
    };
    for (const auto& c : cases) {
        for (bool bytewise : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (bytewise ? " (byte by byte)" : ""));
            const Outcome out = parse(c.input, bytewise);
            // Fatal, because the rejection is worth reading only if the head was refused; a
            // failure here ends the whole test, not just this case.
            ASSERT_EQ(out.result, Result::rejected);
            EXPECT_EQ(out.parser.rejection().status, c.status);
            EXPECT_EQ(out.parser.rejection().message, c.message);
        }
    }
}

// Five headers, X-0 to X-4, pass with a limit of 5; adding X-5 as the sixth turns the same head
// into a 431.
TEST(RequestParser, HeaderCountLimitAllowsExactlyTheMaximum) {
    ParserLimits limits;
    limits.max_header_count = 5;
    std::string head = "GET / HTTP/1.0\r\n";
    for (int i = 0; i < 5; ++i) head += "X-" + std::to_string(i) + ": v\r\n";
    EXPECT_EQ(parse(head + "\r\n", false, false, limits).result, Result::complete);
    const Outcome out = parse(head + "X-5: v\r\n\r\n", false, false, limits);
    ASSERT_EQ(out.result, Result::rejected);
    EXPECT_EQ(out.parser.rejection().status, 431);
    EXPECT_EQ(out.parser.rejection().message, "Too many headers");
}

TEST(RequestParser, LineLimitsAreInclusiveAndCountNoLineEnd) {
    ParserLimits limits;
    limits.max_request_line = 20;
    limits.max_header_line = 10;
    // 5 bytes of "GET /", 6 letters and 9 bytes of " HTTP/1.0" make exactly the limit of 20.
    const std::string line20 = "GET /" + std::string(6, 'a') + " HTTP/1.0";  // 20 bytes
    ASSERT_EQ(line20.size(), 20u);
    for (bool bytewise : {false, true}) {
        // "Abc: 12345" is exactly 10 bytes. Both lines would go over their limits if the carriage
        // return and line feed were counted.
        EXPECT_EQ(parse(line20 + "\r\nAbc: 12345\r\n\r\n", bytewise, false, limits).result,
                  Result::complete);
        const Outcome long_line =
            parse("GET /" + std::string(7, 'a') + " HTTP/1.0\r\n\r\n", bytewise, false, limits);
        // One letter more makes 21 bytes, the smallest request line that must be refused.
        ASSERT_EQ(long_line.result, Result::rejected);
        EXPECT_EQ(long_line.parser.rejection().status, 414);
        EXPECT_EQ(long_line.parser.rejection().request_line, "");  // not kept when too long
        const Outcome long_header =
            parse(line20 + "\r\nAbc: 123456\r\n\r\n", bytewise, false, limits);
        // "Abc: 123456" is 11 bytes, one over. The request line was already accepted by then, so
        // the rejection carries it.
        ASSERT_EQ(long_header.result, Result::rejected);
        EXPECT_EQ(long_header.parser.rejection().status, 431);
        EXPECT_EQ(long_header.parser.rejection().request_line, line20);
    }
    // A line that never ends is refused once it passes the limit, without waiting for more.
    const Outcome endless = parse("GET /" + std::string(100, 'a'), false, false, limits);
    // The input is 105 bytes with no line end, and finish() is not called, so the refusal has to
    // come from feed() itself.
    EXPECT_EQ(endless.result, Result::rejected);
    EXPECT_EQ(endless.parser.rejection().status, 414);
}

// One head combines the tolerated variations: blanks around the request line, repeated leading
// slashes, tabs around a value, a repeated header in other letter case and an empty value.
TEST(RequestParser, AcceptsAWellFormedHead) {
    const std::string head =
        "  POST ///sign?x=1 HTTP/1.1 \r\n"
        "Origin: https://app.example\r\n"
        "content-length:\t 12 \t\r\n"
        "ORIGIN: https://second.example\r\n"
        "X-Empty:\r\n"
        "\r\n";
    const std::string body = "{\"a\": 1}...";
    for (bool bytewise : {false, true}) {
        SCOPED_TRACE(bytewise ? "byte by byte" : "at once");
        const Outcome out = parse(head + body, bytewise);
        ASSERT_EQ(out.result, Result::complete);
        // The body bytes must be left to the caller. When all is fed at once, the parser itself
        // has to stop at the blank line.
        EXPECT_EQ(out.consumed, head.size());
        const auto& h = out.parser.head();
        EXPECT_EQ(h.request_line, "POST ///sign?x=1 HTTP/1.1");
        EXPECT_EQ(h.method, "POST");
        EXPECT_EQ(h.target, "/sign?x=1");
        EXPECT_EQ(h.version, "HTTP/1.1");
        // Both Origin lines are stored, so a repeated header counts as two entries even though
        // lookup returns the first.
        ASSERT_EQ(h.headers.size(), 4u);
        EXPECT_EQ(h.header("origin"), "https://app.example");  // first occurrence
        EXPECT_EQ(h.header("Content-Length"), "12");
        EXPECT_EQ(h.header("x-empty"), "");
        // An absent header gives no value, which keeps it distinct from X-Empty, present with an
        // empty string.
        EXPECT_FALSE(h.header("Missing").has_value());
    }
}

TEST(RequestParser, BareLineFeedsEndLinesToo) {
    const Outcome out = parse("GET /health HTTP/1.0\nOrigin: a\n\nrest");
    ASSERT_EQ(out.result, Result::complete);
    EXPECT_EQ(out.parser.head().header("Origin"), "a");
    EXPECT_EQ(out.consumed, std::string("GET /health HTTP/1.0\nOrigin: a\n\n").size());
}

// A leading run of slashes becomes one, while later runs stay: "////health//x" gives "/health//x".
// A target without a leading slash, such as "*", is unchanged.
TEST(RequestParser, TargetSlashesAreCollapsedOnlyAtTheStart) {
    const std::pair<const char*, const char*> cases[] = {
        {"//health", "/health"},
        {"////health//x", "/health//x"},
        {"/", "/"},
        {"//", "/"},
        {"/a//b", "/a//b"},
        {"*", "*"},
    };
    for (const auto& [target, expected] : cases) {
        const Outcome out = parse(std::string("OPTIONS ") + target + " HTTP/1.0\r\n\r\n");
        ASSERT_EQ(out.result, Result::complete) << target;
        EXPECT_EQ(out.parser.head().target, expected) << target;
    }
}

TEST(RequestParser, EndOfStreamClosesTheHead) {
    // Nothing at all, or only a blank line: nothing to answer.
    EXPECT_EQ(parse("", false, true).result, Result::empty);
    // The stream is not ended in these two calls: a blank first line alone already gives empty.
    EXPECT_EQ(parse("\r\n", false, false).result, Result::empty);
    EXPECT_EQ(parse("   \r\n", false, false).result, Result::empty);
    // A head cut short by the end of the stream is taken as it is.
    const Outcome cut = parse("GET /health HTTP/1.0\r\nOrigin: a", false, true);
    // "Origin: a" has no line end, yet finish() must still store it as a header.
    ASSERT_EQ(cut.result, Result::complete);
    EXPECT_EQ(cut.parser.head().header("Origin"), "a");
    EXPECT_EQ(parse("GET /health HTTP/1.0", false, true).result, Result::complete);
    // ...but it still has to be well formed.
    const Outcome bad = parse("GET /health", false, true);
    // finish() applies the same checks as a complete line: two words without a version are a 400.
    ASSERT_EQ(bad.result, Result::rejected);
    EXPECT_EQ(bad.parser.rejection().status, 400);
    // Without the end of the stream the parser keeps waiting.
    EXPECT_EQ(parse("GET /health HTTP/1.0\r\nOrigin: a\r\n").result, Result::need_more);
}

TEST(RequestParser, FeedAfterTheHeadTakesNothing) {
    RequestParser parser;
    std::size_t used = 0;
    ASSERT_EQ(parser.feed("GET / HTTP/1.0\r\n\r\n", used), Result::complete);
    // The first call set used to 18, so the zero below shows that feed() overwrites the count even
    // when it takes nothing.
    EXPECT_EQ(parser.feed("more", used), Result::complete);
    EXPECT_EQ(used, 0u);
}

// Surrounding blanks, a sign and leading zeros are accepted; anything else around or between the
// digits gives no value. Numbers too large are clamped rather than refused, and the negative bound
// is minus the maximum, one above the smallest long long.
TEST(WholeNumber, ParsesLikeAContentLengthReader) {
    using quorvel::http::parse_whole_number;
    const std::pair<const char*, std::optional<long long>> cases[] = {
        {"0", 0},
        {"1000", 1000},
        {" 42 ", 42},
        {"+7", 7},
        {"-5", -5},
        {"007", 7},
        {"52428801", 52428801},
        {"99999999999999999999999", std::numeric_limits<long long>::max()},
        {"-99999999999999999999999", -std::numeric_limits<long long>::max()},
        {"", std::nullopt},
        {"  ", std::nullopt},
        {"abc", std::nullopt},
        {"12abc", std::nullopt},
        {"1.5", std::nullopt},
        {"1e3", std::nullopt},
        {"0x10", std::nullopt},
        {"+", std::nullopt},
        {"1 2", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(parse_whole_number(text), expected) << '"' << text << '"';
    }
}

}  // namespace
