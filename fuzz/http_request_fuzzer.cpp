// Raw request bytes through the head parser and the service's request driver, on a client held
// in memory. Checks that every answer is well framed and that the parser, and the driver, give the
// same result however the bytes are split.

#include "core/logging.hpp"
#include "server/handler.hpp"
#include "server/http_parser.hpp"
#include "server/memory_service.hpp"
#include "state/agent_state.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using namespace quorvel;

// Small limits, so that the fuzzer reaches them.
http::ParserLimits fuzz_limits() {
    http::ParserLimits limits;
    limits.max_request_line = 300;
    limits.max_header_line = 200;
    limits.max_header_count = 12;
    return limits;
}

// Builds the state, handler and service on the first call and reuses them for every later input,
// so no input pays for set-up. The statics initialise in the order written, which matters because
// the handler takes the state and the service takes the handler.
MemoryService& service() {
    static AgentState* cfg = [] {
        logging::set_level(spdlog::level::off);
        auto* c = new AgentState();
        c->server.allowed_origins = merge_allowed_origins({"https://app.example"});
        // Settles each confirmation at once as declined, so a request that asks for one gets its
        // answer with nobody there to decide.
        c->set_confirm_callback([](const std::shared_ptr<PendingConfirmation>& pending) {
            pending->settle(ConfirmationOutcome::declined);
        });
        return c;
    }();
    static const BoundSignerHandler handler = make_handler(*cfg, std::chrono::system_clock::now());
    static MemoryService* memory = [] {
        ServerLimits limits;
        // The same limits as in parse_in_pieces; the checks that compare the service's answer with
        // the parser's result depend on that.
        limits.parser = fuzz_limits();
        return new MemoryService(handler, limits);
    }();
    return *memory;
}

void require(bool condition) {
    // abort() still fires in builds with NDEBUG, where assert would vanish, and the fuzzer records
    // it as a crash.
    if (!condition) std::abort();
}

// Keeps the parser beside its result because the head or the rejection is read from it afterwards.
struct Parsed {
    http::RequestParser::Result result;
    http::RequestParser parser;
    std::size_t consumed;
};

// `cut` must not exceed the input's size, or substr throws. A cut at either end makes one piece
// empty.
Parsed parse_in_pieces(std::string_view input, std::size_t cut) {
    Parsed p{http::RequestParser::Result::need_more, http::RequestParser(fuzz_limits()), 0};
    for (std::string_view piece : {input.substr(0, cut), input.substr(cut)}) {
        // Once the parser has decided, the remaining bytes are left unfed, so `consumed` stops
        // there.
        if (p.result != http::RequestParser::Result::need_more) break;
        std::size_t used = 0;
        p.result = p.parser.feed(piece, used);
        p.consumed += used;
    }
    // Input that ran out undecided gets its final result from finish().
    if (p.result == http::RequestParser::Result::need_more) p.result = p.parser.finish();
    return p;
}

// Status line, a blank line after the headers, and a body of the announced length.
void check_framing(const std::string& response, bool head_request) {
    require(response.rfind("HTTP/1.0 ", 0) == 0 && response.size() > 13);
    const std::size_t end = response.find("\r\n\r\n");
    require(end != std::string::npos);
    const std::size_t at = response.find("\r\nContent-Length: ");
    // The header must start before the blank line, so the same text inside a body does not count.
    require(at != std::string::npos && at < end);
    // 18 is the length of "\r\nContent-Length: "; strtoul stops at the CR after the digits.
    const std::size_t length = std::strtoul(response.c_str() + at + 18, nullptr, 10);
    const std::size_t body = response.size() - end - 4;
    // An answer to HEAD may announce a length and send no body.
    require(body == length || (head_request && body == 0));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    const Parsed whole = parse_in_pieces(input, input.size());
    // The first byte picks a cut from 0 to size: 'G' (71) with 9 bytes gives 71 % 10 = 1. Empty
    // input has no first byte to read, hence the guard.
    const Parsed split = parse_in_pieces(input, size ? data[0] % (size + 1) : 0);
    require(whole.result == split.result);
    if (whole.result == http::RequestParser::Result::complete) {
        const auto& a = whole.parser.head();
        const auto& b = split.parser.head();
        require(whole.consumed == split.consumed);
        require(a.request_line == b.request_line && a.method == b.method && a.target == b.target);
        require(a.headers.size() == b.headers.size());
        for (std::size_t i = 0; i < a.headers.size(); ++i) {
            require(a.headers[i].name == b.headers[i].name &&
                    a.headers[i].value == b.headers[i].value);
        }
    } else if (whole.result == http::RequestParser::Result::rejected) {
        require(whole.parser.rejection().status == split.parser.rejection().status);
        require(whole.parser.rejection().message == split.parser.rejection().message);
    }

    // A rejected request counts as not HEAD, so its answer must carry the full announced body.
    const bool head_request = whole.result == http::RequestParser::Result::complete &&
                              whole.parser.head().method == "HEAD";
    const std::string response = service().exchange(input);
    require(response.empty() == (whole.result == http::RequestParser::Result::empty));
    if (!response.empty()) {
        check_framing(response, head_request);
    }
    // The same bytes in two writes: the body, if any, now partly comes from the stream.
    const std::size_t cut = size ? data[0] % (size + 1) : 0;
    const std::string in_two = service().exchange({input.substr(0, cut), input.substr(cut)});
    require(in_two.empty() == response.empty());
    if (!in_two.empty()) {
        check_framing(in_two, head_request);
        // Twelve characters cover "HTTP/1.0 " and the three-digit status.
        require(in_two.compare(0, 12, response, 0, 12) == 0);  // the same status line
    }
    return 0;
}
