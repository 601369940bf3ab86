#include "server/request_driver.hpp"

#include "server/base64.hpp"
#include "server/logs.hpp"
#include "server/sign_exchange.hpp"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <mutex>

namespace quorvel {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

constexpr std::size_t HEAD_CHUNK = 16 * 1024;
constexpr std::size_t BODY_PIECE = 256 * 1024;
// Envelope bytes encoded per write: a multiple of 3, so that every piece but the last is base64
// without padding.
constexpr std::size_t ENCODE_PIECE = 3 * 256 * 1024;

void log_timed_out(const std::string& why) {
    handler_log()->info("http.server format={} args=('{}')", "Request timed out: {}", why);
}

}  // namespace

http::RequestParser::Result Exchange::feed(std::string_view bytes) {
    std::size_t consumed = 0;
    const auto result = parser.feed(bytes, consumed);
    early.assign(bytes.substr(consumed));
    return result;
}

void Exchange::begin(const BoundSignerHandler& handler, SteadyClock::time_point arrival) {
    request = std::make_unique<SignerHandler>(handler, parser.head(), arrival);
    next = request->begin();
}

RequestDriver::RequestDriver(const BoundSignerHandler& handler, const ServerLimits& limits)
    : handler_(handler), limits_(limits), workers_(2) {}

RequestDriver::~RequestDriver() {
    workers_.join();
}

HeadVerdict RequestDriver::judge(Exchange& exchange, http::RequestParser::Result result,
                                 SteadyClock::time_point arrival) const {
    using Result = http::RequestParser::Result;
    switch (result) {
        case Result::need_more:
            return {HeadVerdict::Kind::need_more, {}};
        case Result::rejected:
            return {HeadVerdict::Kind::refuse,
                    Response{handler_.reject(exchange.parser.rejection()), nullptr, {}}};
        case Result::complete:
            exchange.begin(handler_, arrival);
            if (exchange.next.kind != NextStep::Kind::respond) {
                return {HeadVerdict::Kind::proceed, {}};
            }
            return {HeadVerdict::Kind::answer, exchange.request->take_response()};
        case Result::empty:
            break;
    }
    return {HeadVerdict::Kind::drop, {}};  // an empty request is dropped silently
}

awaitable<void> RequestDriver::serve(ByteStream& stream, SteadyClock::time_point arrival,
                                     Work work) {
    try {
        if (auto* head = std::get_if<ReadHead>(&work)) {
            co_await read_head(stream, arrival, std::move(head->received));
        } else if (auto* begun = std::get_if<Proceed>(&work)) {
            co_await proceed(stream, *begun->started);
        } else {
            const std::string& unsent = std::get<FinishWriting>(work).unsent;
            co_await send(stream, Response{unsent, nullptr, {}});
        }
    } catch (const TooSlow&) {
        // Logged where it was decided.
    }
}

awaitable<void> RequestDriver::read_head(ByteStream& stream, SteadyClock::time_point arrival,
                                         std::string received) {
    Exchange exchange(limits_.parser);
    auto result = http::RequestParser::Result::need_more;
    if (!received.empty()) {
        result = exchange.feed(received);
    }
    std::array<char, HEAD_CHUNK> chunk;
    const SteadyClock::time_point head_deadline = arrival + limits_.head_deadline;
    while (result == http::RequestParser::Result::need_more) {
        std::size_t n = 0;
        try {
            n = co_await stream.read_some(chunk.data(), chunk.size(), head_deadline);
        } catch (const TooSlow&) {
            log_timed_out(
                fmt::format("no request head within {} ms", limits_.head_deadline.count()));
            throw;
        }
        result = n == 0 ? exchange.parser.finish() : exchange.feed({chunk.data(), n});
    }
    HeadVerdict verdict = judge(exchange, result, arrival);
    switch (verdict.kind) {
        case HeadVerdict::Kind::refuse:
            co_await stream.write(verdict.response.text, limits_.write_stall);
            break;
        case HeadVerdict::Kind::answer:
            co_await send(stream, verdict.response);
            break;
        case HeadVerdict::Kind::proceed:
            co_await proceed(stream, exchange);
            break;
        default:
            break;  // nothing was asked: the connection is dropped silently
    }
}

awaitable<void> RequestDriver::proceed(ByteStream& stream, Exchange& exchange) {
    SignerHandler& request = *exchange.request;
    const NextStep next = exchange.next;
    std::string_view early = exchange.early;
    if (next.kind == NextStep::Kind::drain) {
        try {
            co_await read_body(stream, early, next.body_bytes, [](std::string_view) {});
        } catch (const TooSlow& e) {
            log_timed_out(e.what());  // the refusal is still attempted
        } catch (const boost::system::system_error&) {
            // A client that resets while its body is drained still gets its answer attempted.
        }
        request.after_drain();
    } else if (next.kind == NextStep::Kind::read_sign_body) {
        SignExchange& sign = request.sign();
        std::shared_ptr<PendingConfirmation> pending;
        try {
            co_await read_body(stream, early, next.body_bytes,
                               [&sign](std::string_view piece) { sign.feed(piece); });
            pending = sign.finish_body();
        } catch (...) {
            sign.abort(std::current_exception());
        }
        if (pending) {
            handler_.config().confirmations.submit(pending);
            const bool goes_ahead = sign.answered(co_await wait_for_answer(stream, pending));
            // The signature may wait for a token and the history's entry for the disk: both are
            // made off the service's thread, and both before the answer is written.
            co_await asio::co_spawn(
                workers_,
                [&sign, goes_ahead]() -> awaitable<void> {
                    if (goes_ahead) {
                        sign.sign();
                    }
                    sign.record();
                    co_return;
                },
                asio::use_awaitable);
        }
        request.answer_sign();
    }
    const Response response = request.take_response();
    co_await send(stream, response);
}

template <typename OnPiece>
awaitable<void> RequestDriver::read_body(ByteStream& stream, std::string_view& early,
                                         std::size_t size, OnPiece on_piece) {
    std::size_t received = std::min(early.size(), size);
    if (received > 0) {
        on_piece(early.substr(0, received));
    }
    if (received == size) {
        co_return;
    }
    UploadMeter meter(limits_.min_upload_rate, limits_.upload_window);
    std::string piece(std::min(size - received, BODY_PIECE), '\0');
    while (received < size) {
        const SteadyClock::time_point asked = SteadyClock::now();
        std::size_t n = 0;
        try {
            n = co_await stream.read_some(piece.data(), std::min(piece.size(), size - received),
                                          meter.read_deadline());
        } catch (const TooSlow&) {
            n = 0;
            meter.waited(SteadyClock::now() - asked, 0);  // throws when the window fell short
            continue;
        }
        if (n == 0) {
            co_return;  // cut short by the client: what came is the whole body
        }
        meter.waited(SteadyClock::now() - asked, n);
        received += n;
        on_piece(std::string_view(piece.data(), n));
    }
}

awaitable<ConfirmationOutcome> RequestDriver::wait_for_answer(
    ByteStream& stream, const std::shared_ptr<PendingConfirmation>& pending) {
    // One timer wakes this wait: at the deadline, when the request is settled elsewhere (the
    // user's answer, from the desktop's thread) and when the client goes away.
    const auto executor = co_await asio::this_coro::executor;
    auto waker = std::make_shared<asio::steady_timer>(executor, pending->deadline());
    // The request may be settled from another thread at any moment, even as this wait ends. The
    // wake-up is posted under a lock that this wait takes to close it before it returns: a
    // thread still inside post() has left it by then, and a later one posts nothing, so no thread
    // touches an event loop that may be gone once the exchange is over.
    struct Wakeup {
        std::mutex mutex;
        bool open = true;
    };
    auto wakeup = std::make_shared<Wakeup>();
    const auto wake = [executor, weak = std::weak_ptr<asio::steady_timer>(waker), wakeup] {
        std::lock_guard lock(wakeup->mutex);
        if (wakeup->open) {
            asio::post(executor, [weak] {
                if (auto timer = weak.lock()) timer->cancel();
            });
        }
    };
    struct CloseWakeup {
        Wakeup& wakeup;
        ~CloseWakeup() {
            std::lock_guard lock(wakeup.mutex);
            wakeup.open = false;
        }
    } const close_wakeup{*wakeup};
    pending->when_settled([wake](ConfirmationOutcome) { wake(); });

    // Meanwhile the client is watched: browsers never half-close, so the end of the stream, like
    // a reset, means the page has gone away. Stray bytes are read and dropped.
    struct Watch {
        bool done = false;
        bool gone = false;
    };
    auto watch = std::make_shared<Watch>();
    // A client that closed its side already (even with its body) is gone now. It must be looked
    // at directly: the socket's readiness was reported when the end arrived, and a read started
    // now would wait for news that never comes.
    if (stream.peer_has_closed()) {
        watch->gone = true;
        watch->done = true;
        pending->settle(ConfirmationOutcome::abandoned);
    } else {
        stream.watch_for_leaving([watch, wake](bool gone) {
            watch->gone = gone;
            watch->done = true;
            wake();
        });
    }

    ConfirmationOutcome outcome = ConfirmationOutcome::declined;
    for (;;) {
        co_await waker->async_wait(nothrow);

        if (const auto settled = pending->outcome()) {
            outcome = *settled;
            break;
        }
        if (watch->gone) {
            pending->settle(ConfirmationOutcome::abandoned);
        } else if (SteadyClock::now() >= pending->deadline()) {
            pending->settle(ConfirmationOutcome::timed_out);
        } else {
            waker->expires_at(pending->deadline());
        }
    }
    // The watch's read must be over before the answer is written on the same stream.
    if (!watch->done) {
        stream.stop_watching();
        while (!watch->done) {
            waker->expires_after(std::chrono::hours(1));
            co_await waker->async_wait(nothrow);
        }
    }
    co_return outcome;
}

awaitable<void> RequestDriver::send(ByteStream& stream, const Response& response) {
    if (response.empty()) {
        co_return;
    }
    try {
        if (!co_await stream.write(response.text, limits_.write_stall)) {
            co_return;
        }
        if (response.stream) {
            // The envelope's base64 is encoded a block at a time while the blocks before it are
            // on their way, so the whole text is never held. Blocks are taken from the chain's
            // pieces where they lie; only bytes that straddle two pieces are gathered.
            std::string text;
            Bytes gathered;
            const auto send_block = [&](ByteView block) {
                text.resize(base64::encoded_size(block.size()));
                base64::encode_to(block, text.data());
                return stream.write(text, limits_.write_stall);
            };
            for (ByteView piece : response.stream->pieces) {
                while (!piece.empty()) {
                    if (gathered.empty() && piece.size() >= ENCODE_PIECE) {
                        if (!co_await send_block(piece.first(ENCODE_PIECE))) {
                            co_return;
                        }
                        piece = piece.subspan(ENCODE_PIECE);
                        continue;
                    }
                    const std::size_t take = std::min(ENCODE_PIECE - gathered.size(), piece.size());
                    gathered.insert(gathered.end(), piece.begin(),
                                    piece.begin() + static_cast<std::ptrdiff_t>(take));
                    piece = piece.subspan(take);
                    if (gathered.size() == ENCODE_PIECE) {
                        if (!co_await send_block(gathered)) {
                            co_return;
                        }
                        gathered.clear();
                    }
                }
            }
            if (!gathered.empty() && !co_await send_block(gathered)) {
                co_return;
            }
        }
        co_await stream.write(response.tail, limits_.write_stall);
    } catch (const TooSlow&) {
        log_timed_out(
            fmt::format("no part of the answer taken for {} ms", limits_.write_stall.count()));
        throw;
    }
}

}  // namespace quorvel
