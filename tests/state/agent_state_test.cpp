#include "state/agent_state.hpp"

#include "support/log_capture.hpp"
#include "support/test_signer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

using namespace quorvel;
using namespace quorvel::test;

namespace {

// Puts a request for `document_name` in line as the service does and waits for its outcome; true
// only for the user's yes.
bool ask_confirmation(AgentState& cfg, const std::string& document_name) {
    ConfirmationRequest request;
    request.display_name = document_name;
    const auto pending = std::make_shared<PendingConfirmation>(
        std::move(request),
        PendingConfirmation::Clock::now() + std::chrono::seconds(CONFIRM_TIMEOUT_SECONDS));
    cfg.confirmations.submit(pending);
    return pending->wait() == ConfirmationOutcome::approved;
}

TEST(AgentStateTest, ConfirmationQueueAsksTheRegisteredConfirmer) {
    LogCapture logs;
    AgentState cfg;
    EXPECT_FALSE(ask_confirmation(cfg, "doc.pdf"));
    EXPECT_TRUE(logs.records().empty());

    std::string seen;
    cfg.set_confirm_callback([&](const std::shared_ptr<PendingConfirmation>& pending) {
        seen = pending->request().display_name;
        pending->settle(ConfirmationOutcome::approved);
    });
    EXPECT_TRUE(ask_confirmation(cfg, "contrato\x01.pdf"));
    EXPECT_EQ(seen, "contrato\x01.pdf");

    cfg.set_confirm_callback(
        [](const std::shared_ptr<PendingConfirmation>&) { throw std::runtime_error("boom"); });
    logs.clear();
    EXPECT_FALSE(ask_confirmation(cfg, "x"));
    std::vector<LogRecord> records;
    for (const auto& record : logs.records()) {
        if (record.logger == "quorvel.config") records.push_back(record);
    }
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, spdlog::level::warn);
    EXPECT_EQ(records[0].message.rfind("config.confirm_signature_callback_failed\n", 0), 0u)
        << records[0].message;
    EXPECT_NE(records[0].message.find("boom"), std::string::npos);

    cfg.set_confirm_callback(nullptr);
    EXPECT_FALSE(ask_confirmation(cfg, "x"));
}

TEST(AgentStateTest, StatsSnapshotIsAConsistentIndependentCopy) {
    Stats stats;
    auto [count0, last0] = stats.snapshot();
    EXPECT_EQ(count0, 0);
    EXPECT_FALSE(last0.has_value());

    stats.record_sign("a.pdf", "01/02/2025 03:04:05", true);
    auto [count1, last1] = stats.snapshot();
    ASSERT_TRUE(last1.has_value());
    EXPECT_EQ(count1, 1);
    EXPECT_EQ(last1->name, "a.pdf");
    EXPECT_EQ(last1->time, "01/02/2025 03:04:05");
    EXPECT_TRUE(last1->ok);
    last1->name = "changed";
    EXPECT_EQ(stats.snapshot().second->name, "a.pdf");

    // Concurrent recorders: every snapshot pairs a count with the record written by that count.
    std::atomic<bool> mismatch{false};
    auto writer = [&](int base) {
        for (int i = 0; i < 2000; ++i) stats.record_sign(std::to_string(base + i), "t", false);
    };
    std::thread a(writer, 0), b(writer, 100000);
    for (int i = 0; i < 2000; ++i) {
        auto [count, last] = stats.snapshot();
        if (count > 1 && (!last || last->time != "t")) mismatch = true;
    }
    a.join();
    b.join();
    EXPECT_FALSE(mismatch);
    EXPECT_EQ(stats.snapshot().first, 4001);
}

TEST(AgentStateTest, AReaderKeepsTheActiveSignerAliveAcrossReplacement) {
    AgentState cfg;
    EXPECT_EQ(cfg.active_signer(), nullptr);
    auto signer = std::make_shared<TestSigner>();
    const TestSigner* raw = signer.get();
    const std::weak_ptr<TestSigner> alive = signer;
    cfg.set_active_signer(std::move(signer));
    auto held = cfg.active_signer();
    cfg.set_active_signer(nullptr);
    EXPECT_EQ(cfg.active_signer(), nullptr);
    EXPECT_FALSE(alive.expired());
    EXPECT_EQ(raw->close_calls, 0);  // replacing never closes: that is the owner's business
    held.reset();
    EXPECT_TRUE(alive.expired());
}

}  // namespace
