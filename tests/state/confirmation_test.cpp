#include "state/confirmation.hpp"

#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace quorvel;
using namespace quorvel::test;
using namespace std::chrono_literals;

namespace {

using Clock = PendingConfirmation::Clock;

std::shared_ptr<PendingConfirmation> request_named(const std::string& name,
                                                   Clock::duration wait = 10s) {
    ConfirmationRequest request;
    request.display_name = name;
    return std::make_shared<PendingConfirmation>(std::move(request), Clock::now() + wait);
}

// A presenter that keeps what it is given, to be answered by the test.
struct HeldPresenter {
    std::vector<std::shared_ptr<PendingConfirmation>> shown;
    std::mutex mutex;

    ConfirmationQueue::Presenter presenter() {
        return [this](const std::shared_ptr<PendingConfirmation>& pending) {
            std::lock_guard lock(mutex);
            shown.push_back(pending);
        };
    }
    std::vector<std::string> names() {
        std::lock_guard lock(mutex);
        std::vector<std::string> out;
        for (const auto& p : shown) out.push_back(p->request().display_name);
        return out;
    }
};

TEST(PendingConfirmation, SettlesOnceAndTellsEveryWaiter) {
    const auto pending = request_named("a.pdf");
    std::vector<ConfirmationOutcome> told;
    pending->when_settled([&](ConfirmationOutcome o) { told.push_back(o); });
    EXPECT_FALSE(pending->settled());
    EXPECT_TRUE(pending->settle(ConfirmationOutcome::abandoned));
    EXPECT_FALSE(pending->settle(ConfirmationOutcome::approved));  // a late yes changes nothing
    pending->when_settled([&](ConfirmationOutcome o) { told.push_back(o); });  // runs at once
    EXPECT_EQ(told, (std::vector{ConfirmationOutcome::abandoned, ConfirmationOutcome::abandoned}));
    EXPECT_EQ(pending->outcome(), ConfirmationOutcome::abandoned);
    EXPECT_EQ(pending->wait(), ConfirmationOutcome::abandoned);
}

TEST(PendingConfirmation, WaitEndsWithTheAnswerFromAnotherThreadOrAtTheDeadline) {
    const auto answered = request_named("a.pdf");
    std::thread answer([&] {
        std::this_thread::sleep_for(20ms);
        answered->settle(ConfirmationOutcome::approved);
    });
    EXPECT_EQ(answered->wait(), ConfirmationOutcome::approved);
    answer.join();

    const auto unanswered = request_named("b.pdf", 50ms);
    EXPECT_EQ(unanswered->wait(), ConfirmationOutcome::timed_out);
    EXPECT_GE(Clock::now(), unanswered->deadline());
}

TEST(ConfirmationQueue, PresentsOneRequestAtATimeInArrivalOrder) {
    ConfirmationQueue queue;
    HeldPresenter held;
    queue.set_presenter(held.presenter());
    const auto first = request_named("1.pdf");
    const auto second = request_named("2.pdf");
    const auto third = request_named("3.pdf");
    queue.submit(first);
    queue.submit(second);
    queue.submit(third);
    EXPECT_EQ(held.names(), std::vector<std::string>{"1.pdf"});
    EXPECT_EQ(queue.waiting(), 3u);

    // A request whose time runs out before its turn leaves the line without being shown.
    second->settle(ConfirmationOutcome::timed_out);
    EXPECT_EQ(held.names(), std::vector<std::string>{"1.pdf"});
    first->settle(ConfirmationOutcome::approved);
    EXPECT_EQ(held.names(), (std::vector<std::string>{"1.pdf", "3.pdf"}));
    third->settle(ConfirmationOutcome::declined);
    EXPECT_EQ(queue.waiting(), 0u);
}

TEST(ConfirmationQueue, WithoutAPresenterEveryRequestIsDeclinedAtOnceAndSilently) {
    LogCapture logs;
    ConfirmationQueue queue;
    const auto pending = request_named("x.pdf");
    queue.submit(pending);
    EXPECT_EQ(pending->outcome(), ConfirmationOutcome::declined);
    EXPECT_EQ(queue.waiting(), 0u);
    EXPECT_TRUE(logs.records().empty());
}

TEST(ConfirmationQueue, APresenterThatFailsDeclinesWithAWarningAndTheNextIsPresented) {
    LogCapture logs;
    ConfirmationQueue queue;
    HeldPresenter held;
    int calls = 0;
    queue.set_presenter([&](const std::shared_ptr<PendingConfirmation>& pending) {
        if (++calls == 1) throw std::runtime_error("no window");
        held.presenter()(pending);
    });
    const auto failing = request_named("1.pdf");
    const auto next = request_named("2.pdf");
    queue.submit(failing);
    queue.submit(next);
    EXPECT_EQ(failing->outcome(), ConfirmationOutcome::declined);
    EXPECT_EQ(held.names(), std::vector<std::string>{"2.pdf"});
    bool warned = false;
    for (const auto& r : logs.records()) {
        warned = warned || (r.logger == "quorvel.config" && r.level == spdlog::level::warn &&
                            r.message.rfind("config.confirm_signature_callback_failed\n", 0) == 0 &&
                            r.message.find("no window") != std::string::npos);
    }
    EXPECT_TRUE(warned);
}

TEST(ConfirmationQueue, ATimeOutIsLoggedAndDeclineAllEmptiesTheLine) {
    LogCapture logs;
    ConfirmationQueue queue;
    HeldPresenter held;
    queue.set_presenter(held.presenter());
    const auto a = request_named("a.pdf");
    const auto b = request_named("b.pdf");
    queue.submit(a);
    queue.submit(b);
    a->settle(ConfirmationOutcome::timed_out);
    EXPECT_TRUE(logs.contains("quorvel.gui.signature_confirm", spdlog::level::info,
                              "confirm.prompt_answered authorized=false reason=timeout"));
    queue.decline_all();
    EXPECT_EQ(b->outcome(), ConfirmationOutcome::declined);
    EXPECT_EQ(queue.waiting(), 0u);
}

TEST(ConfirmationQueue, PlacesAreBoundedPerOriginInAllAndInBytes) {
    ConfirmationQueue::Limits limits;
    limits.per_origin = 2;
    limits.total = 3;
    limits.bytes = 1000;
    ConfirmationQueue queue(limits);

    auto a1 = queue.admit("https://a.example", 100);
    auto a2 = queue.admit("https://a.example", 100);
    ASSERT_TRUE(a1 && a2);
    EXPECT_FALSE(queue.admit("https://a.example", 1));  // the origin is full
    auto b1 = queue.admit("https://b.example", 100);
    ASSERT_TRUE(b1);
    EXPECT_FALSE(queue.admit("https://c.example", 1));  // the line is full

    a2.reset();                                           // a place given back is free again
    EXPECT_FALSE(queue.admit("https://c.example", 801));  // 300 held + 801 > 1000
    auto c1 = queue.admit("https://c.example", 700);
    ASSERT_TRUE(c1);
    c1->hold_bytes(10);  // the document turned out smaller than its body
    b1.reset();
    EXPECT_TRUE(queue.admit("https://b.example", 880));
}

TEST(ConfirmationQueue, ManyThreadsAskingAndAnsweringLoseNoRequest) {
    ConfirmationQueue queue;
    // The presenter answers on another thread, as the desktop does.
    std::vector<std::thread> answerers;
    std::mutex mutex;
    queue.set_presenter([&](const std::shared_ptr<PendingConfirmation>& pending) {
        std::lock_guard lock(mutex);
        answerers.emplace_back([pending] { pending->settle(ConfirmationOutcome::approved); });
    });
    std::atomic<int> approved{0};
    std::vector<std::thread> askers;
    for (int i = 0; i < 8; ++i) {
        askers.emplace_back([&, i] {
            for (int k = 0; k < 25; ++k) {
                const auto pending = request_named(std::to_string(i * 100 + k));
                queue.submit(pending);
                if (pending->wait() == ConfirmationOutcome::approved) ++approved;
            }
        });
    }
    for (auto& t : askers) t.join();
    std::vector<std::thread> finished;
    {
        std::lock_guard lock(mutex);
        finished.swap(answerers);
    }
    for (auto& t : finished) t.join();
    EXPECT_EQ(approved.load(), 200);
    EXPECT_EQ(queue.waiting(), 0u);
}

}  // namespace
