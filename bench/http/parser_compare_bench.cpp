// Could Boost.Beast's request_parser take the place of http::RequestParser? Feeds the same bytes
// to both (the parser tests' inputs, the service's wire cases, edge cases of the framing, the
// fuzz corpus and seeded mutations of all of them), counts where the outcome the service would act
// on differs (accepted or refused, the status of a refusal, method, target, version, headers, the
// body's length), and times both on the heads browsers send for /health and /sign.
//
//   parser_compare_bench [mutations] [iterations]    (defaults: 100000 and 200000)

#include "server/http_parser.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using quorvel::http::ParserLimits;
using quorvel::http::RequestParser;

// The service's bound on a body (handler.hpp's MAX_BODY_BYTES), given to Beast as its body limit.
constexpr std::uint64_t BODY_LIMIT = 52428800;

// What the service acts on once a parser is through with the bytes: the client sent them and
// closed its side.
struct Outcome {
    // Dropped stands for closing without an answer, because the client left before a whole head
    // had come. It is kept apart from refused, which carries a status, so that a parser answering
    // 400 and one staying silent on the same cut input count as different.
    enum class Kind { complete, refused, dropped };
    Kind kind = Kind::dropped;
    int status = 0;   // refused: the status of the parser's own answer
    std::string why;  // refused or dropped: the parser's reason
    std::string method, target, version;
    std::vector<std::pair<std::string, std::string>> headers;
    // Kept as text so that "none", "invalid" and "chunked" can be compared in the same way as a
    // number such as "5". It is filled for complete outcomes and stays empty otherwise.
    std::string length;  // the body's length as the service would take it
};

// Changes ASCII letters alone, whatever the locale, and leaves other bytes as they are. Both parse
// functions pass header names through it, so the case in which a parser stores a name never counts
// as a difference.
std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// The first Content-Length as the service reads it (parse_whole_number), or "none".
std::string our_length(const quorvel::http::RequestHead& head) {
    // An absent header and an unreadable value get different words, since a missing length and a
    // wrong one are different requests.
    const auto value = head.header("Content-Length");
    if (!value) return "none";
    const auto number = quorvel::http::parse_whole_number(*value);
    return number ? std::to_string(*number) : "invalid";
}

// Gives the whole input to the parser in one call and turns the result into an Outcome. The limits
// come with the input, so the tests made for small limits run under them here too.
Outcome parse_ours(std::string_view input, const ParserLimits& limits) {
    RequestParser parser(limits);
    // feed needs somewhere to put this count, but it stays out of Outcome, so where each parser
    // stops reading is not compared.
    std::size_t used = 0;
    RequestParser::Result result = parser.feed(input, used);
    // There is no more input, so need_more is not a final answer. finish() plays the part of the
    // client closing its side and lets the parser decide what an incomplete head becomes.
    if (result == RequestParser::Result::need_more) result = parser.finish();
    Outcome out;
    switch (result) {
        case RequestParser::Result::complete: {
            out.kind = Outcome::Kind::complete;
            const auto& head = parser.head();
            out.method = head.method;
            out.target = head.target;
            out.version = head.version;
            // Order and repeated names are kept, because a request with two Origin lines must not
            // look equal to one with a single line. Values go in exactly as the parser left them.
            for (const auto& h : head.headers) out.headers.emplace_back(lower(h.name), h.value);
            out.length = our_length(head);
            break;
        }
        case RequestParser::Result::rejected:
            out.kind = Outcome::Kind::refused;
            out.status = parser.rejection().status;
            out.why = parser.rejection().message;
            break;
        default:
            out.kind = Outcome::Kind::dropped;
            out.why = "nothing asked";
    }
    return out;
}

// Beast's one bound on a head that allows every head ours allows.
std::uint32_t beast_header_limit(const ParserLimits& limits) {
    // Each line gets 2 bytes more for its CR LF, and the last 2 are the blank line that ends the
    // head. With a request line of 20, header lines of 10 and 5 headers this gives 22 + 5 * 12 + 2
    // = 84. Since it is one total, a single line longer than our own limit can still pass in Beast
    // when the rest of the head is short.
    return static_cast<std::uint32_t>(limits.max_request_line + 2 +
                                      limits.max_header_count * (limits.max_header_line + 2) + 2);
}

// The status a service built on Beast would answer each parse error with, as close to ours as the
// error codes allow.
int status_for(const beast::error_code& ec) {
    // The two size limits have statuses of their own and every other error becomes 400. A version
    // that is too high is no parse error here: parse_beast finds it after a successful parse and
    // sets 505 itself.
    if (ec == bhttp::error::header_limit) return 431;
    if (ec == bhttp::error::body_limit) return 413;
    return 400;
}

// Runs Beast over the same bytes and brings its result into the shape parse_ours gives, so that
// difference() can compare field by field. The steps go from the parse loop to cut input, parse
// errors and the version, and only then to the accepted request.
Outcome parse_beast(std::string_view input, const ParserLimits& limits) {
    bhttp::request_parser<bhttp::empty_body> parser;
    // Both limits have to be in place before the first put, because Beast applies them while it
    // goes through the head.
    parser.header_limit(beast_header_limit(limits));
    // Beast holds the declared Content-Length against this at the end of the head, so the listed
    // input with 52428801, one byte over, is refused without any body being read.
    parser.body_limit(BODY_LIMIT);
    parser.eager(false);  // the head only, as ours
    beast::error_code ec;
    std::size_t offset = 0;
    // put reports how many bytes it took, and the next call starts after them. The loop ends when
    // the head is done, when the input runs out or at the first real error.
    while (!parser.is_header_done()) {
        const std::size_t n =
            parser.put(boost::asio::buffer(input.data() + offset, input.size() - offset), ec);
        offset += n;
        // Every call offers all the bytes that are left, so need_more can only mean that the input
        // ends inside the head.
        if (ec == bhttp::error::need_more) {
            // The client closed its side: as http::read does, end of stream when nothing came.
            ec = bhttp::error::end_of_stream;
            if (parser.got_some()) {
                ec = {};
                // In the middle of a head this sets partial_message. ec is cleared first so that
                // the need_more from put does not stay behind as the result.
                parser.put_eof(ec);
            }
            break;
        }
        if (ec) break;
    }
    Outcome out;
    // These two are errors to Beast but mean that the client went away. They have to be tested
    // before the general branch below, which would turn them into a 400.
    if (ec == bhttp::error::partial_message || ec == bhttp::error::end_of_stream) {
        out.kind = Outcome::Kind::dropped;
        out.why = ec.message();
        return out;
    }
    if (ec) {
        out.kind = Outcome::Kind::refused;
        out.status = status_for(ec);
        out.why = ec.message();
        return out;
    }
    const auto& request = parser.get();
    // Beast packs the version into one number, ten times the major digit plus the minor one:
    // HTTP/1.1 is 11 and HTTP/0.9 is 9.
    const unsigned version = request.version();
    // HTTP/2.0 arrives as 20, and 20 / 10 = 2 gives the 505. HTTP/1.2 arrives as 12 and goes
    // through as an accepted request.
    if (version / 10 >= 2) {
        out.kind = Outcome::Kind::refused;
        out.status = 505;
        out.why = "version " + std::to_string(version);
        return out;
    }
    out.kind = Outcome::Kind::complete;
    out.method = std::string(request.method_string());
    // The service reduces a leading run of slashes, whichever parser found the target.
    std::string_view target = request.target();
    // Only the run at the very start is shortened, and one slash always remains: "//health"
    // becomes "/health", "//" becomes "/", and "/a//b" stays as it is.
    if (target.size() >= 2 && target[0] == '/' && target[1] == '/') {
        while (target.size() > 1 && target[1] == '/') target.remove_prefix(1);
    }
    out.target = std::string(target);
    // Put back into the written form, 11 as "HTTP/1.1", because our parser's head holds the
    // version as text.
    out.version = "HTTP/" + std::to_string(version / 10) + "." + std::to_string(version % 10);
    for (const auto& field : request) {
        out.headers.emplace_back(lower(field.name_string()), std::string(field.value()));
    }
    // our_length never gives "chunked", so a chunked request that both parsers accept always shows
    // up as a difference in the body length. That is intended to be visible, as the two would read
    // different bodies.
    if (parser.chunked()) {
        out.length = "chunked";
    } else if (const auto length = parser.content_length()) {
        out.length = std::to_string(*length);
    } else {
        out.length = "none";
    }
    return out;
}

// The default branch serves dropped and also gives the function a value on every path.
const char* kind_name(Outcome::Kind kind) {
    switch (kind) {
        case Outcome::Kind::complete:
            return "accepted";
        case Outcome::Kind::refused:
            return "refused";
        default:
            return "dropped";
    }
}

// "" when the service would act the same on both; otherwise what differs.
std::string difference(const Outcome& ours, const Outcome& theirs) {
    // When the kinds differ nothing else can be compared, since the remaining fields are filled
    // for one kind and not for the other. The result reads like "ours refused 431, Beast
    // accepted". Tally uses this text as its key, so any change of wording here also changes how
    // inputs are grouped.
    if (ours.kind != theirs.kind) {
        std::string text = std::string("ours ") + kind_name(ours.kind);
        if (ours.kind == Outcome::Kind::refused) text += " " + std::to_string(ours.status);
        text += std::string(", Beast ") + kind_name(theirs.kind);
        if (theirs.kind != Outcome::Kind::complete) text += " (" + theirs.why + ")";
        return text;
    }
    if (ours.kind == Outcome::Kind::refused) {
        // The reasons are worded differently in the two parsers, so equal statuses are enough to
        // call two refusals the same.
        if (ours.status == theirs.status) return "";
        return "both refuse, ours " + std::to_string(ours.status) + ", Beast " +
               std::to_string(theirs.status) + " (" + theirs.why + ")";
    }
    // Two dropped connections look the same to the client, whatever reason each parser gave.
    if (ours.kind == Outcome::Kind::dropped) return "";
    std::string fields;
    // Puts a comma before every name but the first, so that two differences read "method, target".
    const auto note = [&fields](const char* name) {
        fields += fields.empty() ? "" : ", ";
        fields += name;
    };
    if (ours.method != theirs.method) note("method");
    if (ours.target != theirs.target) note("target");
    if (ours.version != theirs.version) note("version");
    if (ours.headers != theirs.headers) note("header values");
    if (ours.length != theirs.length) {
        // The lengths are part of the text, so each pair of values forms a kind of its own in
        // Tally. The temporary string lives until note returns, and note copies it.
        note(("body length (ours " + ours.length + ", Beast " + theirs.length + ")").c_str());
    }
    return fields.empty() ? "" : "both accept, differ in " + fields;
}

// Makes bytes printable on one line of the report. The limit counts bytes of the input, not
// characters written, so 90 control bytes can come out as 360 characters.
std::string shown(std::string_view bytes, std::size_t limit = 90) {
    std::string out;
    for (const char c : bytes.substr(0, limit)) {
        if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) {
            char hex[8];
            // The cast matters where char is signed: 0xff would otherwise be widened to a negative
            // int and printed as ffffffff instead of ff. The four characters and the final NUL fit
            // into the 8 bytes.
            std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(c));
            out += hex;
        } else {
            out += c;
        }
    }
    // The full size is added when the text was cut, so that long inputs with the same beginning
    // can be told apart.
    if (bytes.size() > limit) out += "...(" + std::to_string(bytes.size()) + " bytes)";
    return out;
}

// One case for both parsers. The limits travel with the bytes because some cases are only at or
// past a limit under the small values; entries that name no limits get the defaults.
struct Input {
    std::string name;
    std::string bytes;
    ParserLimits limits{};
};

std::vector<Input> listed_inputs() {
    ParserLimits tight;  // the parser tests' small limits
    // With these values line20 below is exactly at the limit with its 20 characters, and "Abc:
    // 12345" with its 10. One more character in either makes the input that is one past it.
    tight.max_request_line = 20;
    tight.max_header_line = 10;
    ParserLimits five;
    five.max_header_count = 5;
    const ParserLimits limits;
    std::string five_headers = "GET / HTTP/1.0\r\n";
    // Holds X-0 to X-4 without the closing blank line, so that one entry can end the head there
    // and another can add a sixth header.
    for (int i = 0; i < 5; ++i) five_headers += "X-" + std::to_string(i) + ": v\r\n";
    std::string many_headers = "GET /health HTTP/1.0\r\n";
    // The bound is inclusive, which makes 101 headers, X-H0 to X-H100.
    for (int i = 0; i <= 100; ++i) many_headers += "X-H" + std::to_string(i) + ": v\r\n";
    const std::string origin = "Origin: https://app.example\r\n";
    const std::string line20 = "GET /aaaaaa HTTP/1.0";
    // Two entries depend on how their literals are written. The one with a NUL gives its length,
    // 22 bytes of request line and 10 of header, because a string made from a plain pointer would
    // end at the NUL. The one with UTF-8 in the target is split before "de", since those letters
    // are hex digits and would be read as part of the escape.
    return {
        // The parser tests.
        {"version 2.0", "GET / HTTP/2.0\r\n\r\n"},
        {"version 10.1", "GET / HTTP/10.1\r\n\r\n"},
        {"version checked before word count", "GET / x HTTP/3.0\r\n\r\n"},
        {"version without minor", "GET / HTTP/1\r\n\r\n"},
        {"version letters", "GET / HTTP/1.a\r\n\r\n"},
        {"version lower case", "GET / http/1.0\r\n\r\n"},
        {"version too many digits", "GET / HTTP/12345678901.0\r\n\r\n"},
        {"version three parts", "GET / HTTP/1.0.1\r\n\r\n"},
        {"two words", "GET /\r\n\r\n"},
        {"one word", "GET\r\n\r\n"},
        {"four words", "GET / x HTTP/1.0\r\n\r\n"},
        {"header without colon", "GET / HTTP/1.0\r\nOrigin\r\n\r\n"},
        {"header with empty name", "GET / HTTP/1.0\r\n: x\r\n\r\n"},
        {"blank inside header name", "GET / HTTP/1.0\r\nX Y: z\r\n\r\n"},
        {"folded header line", "GET / HTTP/1.0\r\nA: b\r\n  c\r\n\r\n"},
        {"request line too long",
         "GET /" + std::string(limits.max_request_line, 'a') + " HTTP/1.0\r\n\r\n"},
        {"header line too long",
         "GET / HTTP/1.0\r\nX: " + std::string(limits.max_header_line, 'a') + "\r\n\r\n"},
        {"five headers, five allowed", five_headers + "\r\n", five},
        {"six headers, five allowed", five_headers + "X-5: v\r\n\r\n", five},
        {"request line at its limit", line20 + "\r\nAbc: 12345\r\n\r\n", tight},
        {"request line one past its limit", "GET /aaaaaaa HTTP/1.0\r\n\r\n", tight},
        {"header line one past its limit", line20 + "\r\nAbc: 123456\r\n\r\n", tight},
        {"line that never ends", "GET /" + std::string(100, 'a'), tight},
        {"well-formed head",
         "  POST ///sign?x=1 HTTP/1.1 \r\nOrigin: https://app.example\r\ncontent-length:\t 12 "
         "\t\r\nORIGIN: https://second.example\r\nX-Empty:\r\n\r\n{\"a\": 1}..."},
        {"bare line feeds", "GET /health HTTP/1.0\nOrigin: a\n\nrest"},
        {"target //health", "OPTIONS //health HTTP/1.0\r\n\r\n"},
        {"target ////health//x", "OPTIONS ////health//x HTTP/1.0\r\n\r\n"},
        {"target //", "OPTIONS // HTTP/1.0\r\n\r\n"},
        {"target /a//b", "OPTIONS /a//b HTTP/1.0\r\n\r\n"},
        {"target *", "OPTIONS * HTTP/1.0\r\n\r\n"},
        {"nothing", ""},
        {"only a blank line", "\r\n"},
        {"only blanks", "   \r\n"},
        {"head cut in a header", "GET /health HTTP/1.0\r\nOrigin: a"},
        {"head cut after the request line", "GET /health HTTP/1.0"},
        {"cut two-word line", "GET /health"},
        {"head without its blank line", "GET /health HTTP/1.0\r\nOrigin: a\r\n"},
        // The service's wire cases.
        {"health", "GET /health HTTP/1.0\r\n" + origin + "\r\n"},
        {"missing origin", "GET /health HTTP/1.0\r\n\r\n"},
        {"other method", "PUT /sign HTTP/1.0\r\n\r\n"},
        {"malformed version", "GET /health HTTP/one\r\n\r\n"},
        {"long request line (10000)", "GET /" + std::string(10000, 'x') + " HTTP/1.0\r\n\r\n"},
        {"long header line (10000)",
         "GET /health HTTP/1.0\r\nX: " + std::string(10000, 'x') + "\r\n\r\n"},
        {"101 headers", many_headers + "\r\n"},
        {"refused body",
         "POST /sign HTTP/1.0\r\nOrigin: https://evil.example\r\nContent-Length: "
         "1000\r\n\r\n" +
             std::string(1000, 'a')},
        // The body's framing and other edges.
        {"Content-Length twice, same", "POST /sign HTTP/1.0\r\n" + origin +
                                           "Content-Length: 5\r\nContent-Length: 5\r\n\r\nhello"},
        {"Content-Length twice, different",
         "POST /sign HTTP/1.0\r\n" + origin +
             "Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello"},
        {"Content-Length list",
         "POST /sign HTTP/1.0\r\n" + origin + "Content-Length: 5, 5\r\n\r\n"},
        {"Content-Length negative",
         "POST /sign HTTP/1.0\r\n" + origin + "Content-Length: -5\r\n\r\n"},
        {"Content-Length with a plus",
         "POST /sign HTTP/1.0\r\n" + origin + "Content-Length: +5\r\n\r\n"},
        {"Content-Length letters",
         "POST /sign HTTP/1.0\r\n" + origin + "Content-Length: abc\r\n\r\n"},
        {"Content-Length empty", "POST /sign HTTP/1.0\r\n" + origin + "Content-Length:\r\n\r\n"},
        {"Content-Length over the body limit",
         "POST /sign HTTP/1.0\r\n" + origin + "Content-Length: 52428801\r\n\r\n"},
        {"Content-Length beyond 64 bits",
         "POST /sign HTTP/1.0\r\n" + origin + "Content-Length: 99999999999999999999999\r\n\r\n"},
        {"chunked body", "POST /sign HTTP/1.1\r\n" + origin +
                             "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"},
        {"chunked and Content-Length",
         "POST /sign HTTP/1.1\r\n" + origin +
             "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n"},
        {"Transfer-Encoding gzip", "POST /sign HTTP/1.1\r\n" + origin +
                                       "Transfer-Encoding: gzip\r\nContent-Length: 5\r\n\r\n"},
        {"obs-fold after Origin",
         "GET /health HTTP/1.0\r\nOrigin: https://app\r\n .example\r\n\r\n"},
        {"obs-fold with a tab", "GET /health HTTP/1.0\r\nX-A: b\r\n\tc\r\n" + origin + "\r\n"},
        {"bare LF head", "GET /health HTTP/1.0\n" + std::string("Origin: https://app.example\n\n")},
        {"mixed CRLF and LF", "GET /health HTTP/1.0\r\nOrigin: https://app.example\n\r\n"},
        {"blank line before the request", "\r\nGET /health HTTP/1.0\r\n" + origin + "\r\n"},
        {"blank before the colon", "GET /health HTTP/1.0\r\nOrigin : https://app.example\r\n\r\n"},
        {"two blanks between words", "GET  /health HTTP/1.0\r\n" + origin + "\r\n"},
        {"tab between words", "GET\t/health HTTP/1.0\r\n" + origin + "\r\n"},
        {"blank after the version", "GET /health HTTP/1.0 \r\n" + origin + "\r\n"},
        {"lower-case method", "get /health HTTP/1.0\r\n" + origin + "\r\n"},
        {"method with a bracket", "G[T /health HTTP/1.0\r\n" + origin + "\r\n"},
        {"HTTP/1.2", "GET /health HTTP/1.2\r\n" + origin + "\r\n"},
        {"HTTP/1.10", "GET /health HTTP/1.10\r\n" + origin + "\r\n"},
        {"HTTP/0.9", "GET /health HTTP/0.9\r\n" + origin + "\r\n"},
        {"absolute-form target",
         "GET http://127.0.0.1:65432/health HTTP/1.0\r\n" + origin + "\r\n"},
        {"UTF-8 in the target",
         "GET /sa\xc3\xba"
         "de HTTP/1.0\r\n" +
             origin + "\r\n"},
        {"DEL in the target", "GET /he\x7flth HTTP/1.0\r\n" + origin + "\r\n"},
        {"UTF-8 in a value", "GET /health HTTP/1.0\r\n" + origin + "X-Name: Jo\xc3\xa3o\r\n\r\n"},
        {"NUL in a value",
         std::string("GET /health HTTP/1.0\r\nX-A: a\0b\r\n", 32) + origin + "\r\n"},
        {"escape in a value",
         "GET /health HTTP/1.0\r\nOrigin: https://evil\x1b[31m.example\r\n\r\n"},
        {"blanks around a value",
         "GET /health HTTP/1.0\r\nOrigin:   https://app.example  \r\n\r\n"},
        {"CR inside a value", "GET /health HTTP/1.0\r\nX-A: a\rb\r\n" + origin + "\r\n"},
        {"empty header name in obs-fold position",
         "GET /health HTTP/1.0\r\n" + origin + " \r\n\r\n"},
    };
}

std::vector<Input> corpus_inputs() {
    std::vector<Input> inputs;
    const std::filesystem::path folder = QUORVEL_HTTP_CORPUS_DIR;
    std::error_code ec;
    // With ec, a folder that cannot be opened gives an empty range instead of an exception. The
    // run then goes on without corpus inputs and reports 0 of 0.
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        // Binary mode keeps CR and LF as they are in the file; they are what the parsers are being
        // tested on.
        std::ifstream file(entry.path(), std::ios::binary);
        inputs.push_back({"corpus " + entry.path().filename().string(),
                          std::string(std::istreambuf_iterator<char>(file), {})});
    }
    // A directory is listed in no fixed order. The order decides which seed meets which random
    // edit later, so without the sort two runs could give different counts.
    std::sort(inputs.begin(), inputs.end(),
              [](const Input& a, const Input& b) { return a.name < b.name; });
    return inputs;
}

// Small random edits of a seed, as a fuzzer makes them, from a fixed seed so that runs compare.
class Mutator {
public:
    std::string mutate(std::string bytes) {
        static constexpr char INTERESTING[] = {' ',    '\t', '\r', '\n', ':', ',', '\0', '\x7f',
                                               '\x80', '/',  '0',  '9',  '-', 'a', 'A',  '\xff'};
        // One to three edits, each made on the result of the one before.
        const int edits = 1 + static_cast<int>(next() % 3);
        for (int i = 0; i < edits; ++i) {
            // The position may be one past the end, so that an insertion can also append. The
            // cases that replace or erase a byte check for it, and on empty input they do nothing.
            const std::size_t at = bytes.empty() ? 0 : next() % (bytes.size() + 1);
            // The array is a list of characters without a closing NUL, so sizeof is the number of
            // its entries and each can be drawn.
            const char byte = INTERESTING[next() % sizeof INTERESTING];
            switch (next() % 5) {
                case 0:
                    if (at < bytes.size()) bytes[at] = byte;
                    break;
                case 1:
                    bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at), byte);
                    break;
                case 2:
                    if (at < bytes.size()) bytes.erase(at, 1);
                    break;
                case 3: {  // repeat the line the position is in
                    // The search starts before the position, so a line feed belongs to the line it
                    // ends. In "ab\ncd\n" with position 4 it finds the line feed at 2, the line
                    // runs from 3 to 5, and the result is "ab\ncd\ncd\n".
                    const std::size_t start = bytes.rfind('\n', at == 0 ? 0 : at - 1);
                    const std::size_t first = start == std::string::npos ? 0 : start + 1;
                    const std::size_t end = bytes.find('\n', first);
                    // The last piece of the input may have no line feed; there is then no whole
                    // line to repeat and the edit changes nothing.
                    if (end != std::string::npos) {
                        bytes.insert(end + 1, bytes.substr(first, end + 1 - first));
                    }
                    break;
                }
                default: {  // a CR LF becomes a bare LF
                    // Takes the first CR LF at or after the position and removes its CR. When
                    // there is none the input stays as it is, so a mutation can equal its seed.
                    const std::size_t crlf = bytes.find("\r\n", at);
                    if (crlf != std::string::npos) bytes.erase(crlf, 1);
                }
            }
        }
        return bytes;
    }

private:
    // A xorshift generator: the whole sequence follows from the state, with no other source of
    // randomness.
    std::uint64_t next() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 7;
        state_ ^= state_ << 17;
        return state_;
    }
    // Must not be zero, because shifts and exclusive ors of zero stay zero and every draw would
    // then be the same.
    std::uint64_t state_ = 0x9e3779b97f4a7c15ULL;
};

// Compares every input, prints each that differs (or the first of a kind), returns the count.
struct Tally {
    std::size_t inputs = 0;
    std::size_t differing = 0;
    // The key is the text from difference(), so inputs that differ in the same way share one
    // entry.
    std::map<std::string, std::pair<std::size_t, std::string>> kinds;  // count, first example

    // Runs one input through both parsers under the same limits and files the result. Inputs with
    // the same outcome are counted in inputs alone.
    void add(const Input& input, bool print_each) {
        ++inputs;
        const Outcome ours = parse_ours(input.bytes, input.limits);
        const Outcome theirs = parse_beast(input.bytes, input.limits);
        const std::string diff = difference(ours, theirs);
        if (diff.empty()) return;
        ++differing;
        // The names refer into the map, so the increment below changes the stored count. A new
        // kind starts at zero, which is how the first example is recognised.
        auto& [count, example] = kinds[diff];
        if (count++ == 0) example = shown(input.bytes);
        if (print_each) {
            std::printf("  %-38s %s\n  %-38s   %s\n", input.name.c_str(), diff.c_str(), "",
                        shown(input.bytes).c_str());
        }
    }

    void print_kinds(std::size_t limit) const {
        // The map is ordered by text, so the counts are copied out as the first member of a pair
        // to sort by them.
        std::vector<std::pair<std::size_t, std::string>> sorted;
        for (const auto& [kind, entry] : kinds) sorted.emplace_back(entry.first, kind);
        // Sorting through reverse iterators puts the largest count first; equal counts are ordered
        // by their text, backwards.
        std::sort(sorted.rbegin(), sorted.rend());
        for (std::size_t i = 0; i < sorted.size() && i < limit; ++i) {
            std::printf("  %7zu  %s\n           e.g. %s\n", sorted[i].first,
                        sorted[i].second.c_str(), kinds.at(sorted[i].second).second.c_str());
        }
        if (sorted.size() > limit) std::printf("  (%zu more kinds)\n", sorted.size() - limit);
    }
};

// Returns the mean time of one call, loop included. The parse function returns a size that depends
// on its work, and the sum of these is what ties the calls to a visible result.
template <typename Parse>
double ns_per_request(const std::string& head, std::size_t iterations, Parse parse) {
    std::size_t sink = 0;
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < iterations; ++i) sink += parse(head);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (sink == 42) std::puts("");  // keeps the work from being optimised away
    return std::chrono::duration<double, std::nano>(elapsed).count() /
           static_cast<double>(iterations);
}

// What the service reads of a head: the parse, then Origin and Content-Length.
std::size_t time_ours(const std::string& head) {
    RequestParser parser;
    std::size_t used = 0;
    // Zero stands for failure, and main checks for it before timing. A parsed head cannot give
    // zero, since the bytes it used are part of the sum.
    if (parser.feed(head, used) != RequestParser::Result::complete) return 0;
    return used + parser.head().header("Origin").value_or("").size() +
           parser.head().header("Content-Length").value_or("").size();
}

std::size_t time_beast(const std::string& head) {
    bhttp::request_parser<bhttp::empty_body> parser;
    // The parser is new for every request, so setting it up is part of the measured time, as it is
    // in time_ours.
    parser.header_limit(beast_header_limit(ParserLimits{}));
    parser.body_limit(BODY_LIMIT);
    parser.eager(false);
    beast::error_code ec;
    // A single put is enough because the timed heads are complete; a head that is not done after
    // it counts as a failure.
    const std::size_t used = parser.put(boost::asio::buffer(head), ec);
    if (ec || !parser.is_header_done()) return 0;
    const auto& request = parser.get();
    // Beast gives an empty value for a field that is not there, which matches the value_or("") on
    // our side: GET /health has no Content-Length.
    return used + request[bhttp::field::origin].size() +
           request[bhttp::field::content_length].size();
}

// A read of bytes that are already waiting, as most reads of a head are: Connection::read_some
// tries the socket at once and arms its timer only when nothing is there; tcp_stream arms its
// timer and goes through the event loop for every read. Returns ns per read, {ours, tcp_stream}.
std::pair<double, double> waiting_read_ns(std::size_t iterations) {
    namespace asio = boost::asio;
    using asio::ip::tcp;
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket client(io);
    // Connecting before accept works on a single thread because the system completes the
    // connection for a listening socket and keeps it until it is accepted.
    client.connect(acceptor.local_endpoint());
    tcp::socket accepted = acceptor.accept();
    const std::string head(512, 'h');
    std::string buffer(512, '\0');
    // The time includes writing the 512 bytes, the same for both ways of reading, so the ratio of
    // the two results is closer to 1 than that of the reads alone.
    const auto timed = [&](auto read) {
        const auto start = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < iterations; ++i) {
            asio::write(client, asio::buffer(head));
            std::size_t got = 0;
            while (got < head.size()) got += read(asio::buffer(buffer.data() + got, 512 - got));
        }
        return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start)
                   .count() /
               static_cast<double>(iterations);
    };
    // Without this, read_some would wait inside the system call and would never report
    // would_block, the case in which the service turns to its timer.
    accepted.non_blocking(true);
    const double ours = timed([&](asio::mutable_buffer into) {
        beast::error_code ec;
        const std::size_t n = accepted.read_some(into, ec);
        // Returning zero bytes makes the loop in timed try again at once.
        if (ec == asio::error::would_block) return std::size_t{0};  // the timer would be armed here
        if (ec) throw beast::system_error(ec);
        return n;
    });
    // The stream takes over the socket, so the plain reads have to be measured before this line.
    beast::tcp_stream stream(std::move(accepted));
    const double theirs = timed([&](asio::mutable_buffer into) {
        std::size_t n = 0;
        // The deadline applies to operations started after it, so it is set anew before every
        // read; that cost is part of what is measured.
        stream.expires_after(std::chrono::seconds(10));
        stream.async_read_some(into, [&n](const beast::error_code& ec, std::size_t got) {
            if (ec) throw beast::system_error(ec);
            n = got;
        });
        // run() returns when it has no work left and leaves the context stopped. Without the
        // restart the next run() would return at once, n would stay 0 and the loop in timed would
        // never end. An exception thrown by the handler comes out of run().
        io.restart();
        io.run();
        return n;
    });
    return {ours, theirs};
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t mutations = argc > 1 ? std::stoul(argv[1]) : 100000;
    const std::size_t iterations = argc > 2 ? std::stoul(argv[2]) : 200000;

    // BOOST_VERSION holds the major version times 100000 and the minor version times 100, so
    // 108300 would print as 1.83.
    std::printf(
        "Our RequestParser against Beast's request_parser<empty_body> (Boost %d.%d), "
        "header_limit %u, body_limit %llu\n\n",
        BOOST_VERSION / 100000, BOOST_VERSION / 100 % 1000, beast_header_limit(ParserLimits{}),
        static_cast<unsigned long long>(BODY_LIMIT));

    const std::vector<Input> listed = listed_inputs();
    Tally listed_tally;
    std::printf("Listed inputs (parser tests, wire cases, framing edges) that differ:\n");
    for (const Input& input : listed) listed_tally.add(input, true);
    std::printf("=> %zu of %zu listed inputs differ\n\n", listed_tally.differing,
                listed_tally.inputs);

    const std::vector<Input> corpus = corpus_inputs();
    Tally corpus_tally;
    std::printf("Fuzz corpus (%s) that differs:\n", QUORVEL_HTTP_CORPUS_DIR);
    for (const Input& input : corpus) corpus_tally.add(input, true);
    std::printf("=> %zu of %zu corpus files differ\n\n", corpus_tally.differing,
                corpus_tally.inputs);

    // The listed inputs come first and the corpus after them. Mutation i starts from seed i modulo
    // their number, so all seeds get the same share, give or take one.
    std::vector<Input> seeds = listed;
    seeds.insert(seeds.end(), corpus.begin(), corpus.end());
    // One generator serves all mutations, so adding or removing a seed changes every mutation
    // after it. Counts can be compared between runs only over the same seeds.
    Mutator mutator;
    Tally mutated_tally;
    for (std::size_t i = 0; i < mutations; ++i) {
        const Input& seed = seeds[i % seeds.size()];
        // The mutated input keeps the limits of its seed; one made from a case with small limits
        // would otherwise lose the edge it was written for. Single differences are not printed
        // here, as there can be thousands.
        mutated_tally.add({seed.name, mutator.mutate(seed.bytes), seed.limits}, false);
    }
    std::printf("Seeded mutations of all of them: %zu of %zu differ; the commonest kinds:\n",
                mutated_tally.differing, mutated_tally.inputs);
    mutated_tally.print_kinds(15);

    // Header lines only: each head below adds its own request line before them and the closing
    // blank line after.
    const std::string browser =
        "Host: 127.0.0.1:65432\r\nConnection: keep-alive\r\nsec-ch-ua-platform: \"Linux\"\r\n"
        "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
        "Chrome/120.0.0.0 Safari/537.36\r\nAccept: */*\r\nOrigin: https://app.example\r\n"
        "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: cors\r\nSec-Fetch-Dest: empty\r\n"
        "Referer: https://app.example/\r\nAccept-Encoding: gzip, deflate, br\r\n"
        "Accept-Language: pt-BR,pt;q=0.9,en;q=0.8\r\n";
    const std::pair<const char*, std::string> heads[] = {
        {"GET /health", "GET /health HTTP/1.1\r\n" + browser + "\r\n"},
        {"POST /sign head",
         "POST /sign HTTP/1.1\r\n" + browser +
             "Content-Type: application/json\r\nX-Request-ID: 7f3c2a\r\nContent-Length: "
             "70254\r\n\r\n"},
    };
    // Short rounds taken in turn, so that a busy machine slows both alike; the fastest round is
    // the cost of the work itself, the median what a loaded machine gives.
    constexpr int ROUNDS = 15;
    // Takes the lists by value because it sorts them. The first entry is then the fastest round,
    // and index 15 / 2 = 7 is the eighth of 15, the true median. The ratios divide their time by
    // ours, so a value above 1 means that ours is faster.
    const auto report = [](const char* name, std::vector<double> ours, std::vector<double> theirs,
                           const char* their_name) {
        std::sort(ours.begin(), ours.end());
        std::sort(theirs.begin(), theirs.end());
        std::printf(
            "  %-22s ours %7.0f ns (median %7.0f), %s %7.0f ns (median %7.0f), "
            "ratio %.2f (median %.2f)\n",
            name, ours.front(), ours[ours.size() / 2], their_name, theirs.front(),
            theirs[theirs.size() / 2], theirs.front() / ours.front(),
            theirs[theirs.size() / 2] / ours[ours.size() / 2]);
    };
    std::printf("\nParsing a browser's head: ns per request, fastest of %d rounds of %zu:\n",
                ROUNDS, iterations / ROUNDS);
    for (const auto& [name, head] : heads) {
        // A parser that refuses the head returns early and would look very fast, so both have to
        // accept it before anything is timed.
        if (time_ours(head) == 0 || time_beast(head) == 0) {
            std::printf("  %s: a parser refused the head\n", name);
            return 1;
        }
        std::vector<double> ours, theirs;
        for (int round = 0; round < ROUNDS; ++round) {
            // The iterations are shared out among the rounds: the default of 200000 gives 13333
            // requests in each.
            ours.push_back(ns_per_request(head, iterations / ROUNDS, time_ours));
            theirs.push_back(ns_per_request(head, iterations / ROUNDS, time_beast));
        }
        report((std::string(name) + " (" + std::to_string(head.size()) + " B)").c_str(), ours,
               theirs, "Beast");
    }

    std::vector<double> ours, theirs;
    for (int round = 0; round < ROUNDS; ++round) {
        // Each round opens new sockets, outside the measured time. A read goes through the system
        // and takes longer than a parse, so a quarter of the iterations is used: 200000 / 4 / 15 =
        // 3333 reads a round.
        const auto [a, b] = waiting_read_ns(iterations / 4 / ROUNDS);
        ours.push_back(a);
        theirs.push_back(b);
    }
    std::printf(
        "\nWriting 512 bytes on loopback and reading them: ns per read, fastest of %d rounds "
        "of %zu\n(ours: read at once, a timer only when nothing waits; tcp_stream: "
        "expires_after and async_read_some):\n",
        ROUNDS, iterations / 4 / ROUNDS);
    report("waiting read", ours, theirs, "tcp_stream");
    // Differences between the parsers are the result being reported, not a failure, so they leave
    // the exit status at 0.
    return 0;
}
