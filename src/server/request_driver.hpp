#pragma once

// The steps of one request on one client's byte stream: the head read and judged, the body read
// (a signature request's, or a refused one's drained), the user asked, the signature made off the
// service's thread, and the answer written. The service runs them on its connections; tests and
// fuzzers run the very same steps on a client held in memory (MemoryService).

#include "server/byte_stream.hpp"
#include "server/handler.hpp"
#include "server/http_parser.hpp"
#include "server/response.hpp"
#include "server/server_limits.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <variant>

namespace quorvel {

// A request whose head is being read: the parser that owns the head, and once begun the handler
// and what is done next.
struct Exchange {
    explicit Exchange(const http::ParserLimits& limits) : parser(limits) {}

    // Feeds `bytes` (all that one read gave) to the parser; the bytes after a complete head are
    // kept as the first of the body.
    http::RequestParser::Result feed(std::string_view bytes);
    void begin(const BoundSignerHandler& handler, SteadyClock::time_point arrival);

    http::RequestParser parser;
    std::string early;  // body bytes that came with the head
    std::unique_ptr<SignerHandler> request;
    NextStep next;
};

// Where a request stands when the driver takes it up.
struct ReadHead {
    std::string received;  // the first bytes, already read
};
struct Proceed {
    std::unique_ptr<Exchange> started;  // begun, with its body still to read
};
struct FinishWriting {
    std::string unsent;  // the end of an answer the socket did not take at once
};
using Work = std::variant<ReadHead, Proceed, FinishWriting>;

// What the head bytes read so far call for.
struct HeadVerdict {
    enum class Kind {
        need_more,  // the head is not complete
        drop,       // nothing was asked: the connection ends without an answer
        refuse,     // the parser's error page
        answer,     // a complete answer, decided from the head alone
        proceed,    // a body to read or a user to ask before the answer
    };
    Kind kind = Kind::need_more;
    Response response;  // for refuse and answer
};

// Drives requests of one service: the handling bound to its state, its limits, and the threads
// that make signatures.
class RequestDriver {
public:
    RequestDriver(const BoundSignerHandler& handler, const ServerLimits& limits);
    // Waits for the signatures being made.
    ~RequestDriver();
    RequestDriver(const RequestDriver&) = delete;
    RequestDriver& operator=(const RequestDriver&) = delete;

    const BoundSignerHandler& handler() const { return handler_; }
    const ServerLimits& limits() const { return limits_; }

    // Judges a head after the parser said `result`, and begins the request when the head is
    // complete. Touches no stream: the thread that takes connections calls it too.
    HeadVerdict judge(Exchange& exchange, http::RequestParser::Result result,
                      SteadyClock::time_point arrival) const;

    // Takes one request on `stream` from where `work` left it to its end. A client that does not
    // keep up with a bound is given up quietly; failures that no endpoint answers escape.
    boost::asio::awaitable<void> serve(ByteStream& stream, SteadyClock::time_point arrival,
                                       Work work);

private:
    boost::asio::awaitable<void> read_head(ByteStream& stream, SteadyClock::time_point arrival,
                                           std::string received);
    boost::asio::awaitable<void> proceed(ByteStream& stream, Exchange& exchange);
    // The body of the request: first what arrived with the head, then the stream; `on_piece` gets
    // each piece. Returns normally at the end of the announced bytes or of the stream; throws
    // TooSlow for a client below the upload rate.
    template <typename OnPiece>
    boost::asio::awaitable<void> read_body(ByteStream& stream, std::string_view& early,
                                           std::size_t size, OnPiece on_piece);
    boost::asio::awaitable<ConfirmationOutcome> wait_for_answer(
        ByteStream& stream, const std::shared_ptr<PendingConfirmation>& pending);
    boost::asio::awaitable<void> send(ByteStream& stream, const Response& response);

    const BoundSignerHandler& handler_;
    const ServerLimits& limits_;
    boost::asio::thread_pool workers_;
};

}  // namespace quorvel
