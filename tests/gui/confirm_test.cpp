#include "gui/signature_confirm.hpp"

#include "gui_test_support.hpp"

#include <gtest/gtest.h>

#include <QWidget>

#include <future>
#include <memory>
#include <string>

namespace quorvel::test {
namespace {

using namespace std::chrono_literals;

const char* const LOGGER = "quorvel.gui.signature_confirm";

class ConfirmerTest : public ::testing::Test {
protected:
    ConfirmerTest() : window(std::make_unique<QWidget>()) {}

    // Registers the window's confirmer; requests time out after `timeout`.
    void use_confirmer(std::chrono::milliseconds request_timeout = 20s) {
        timeout = request_timeout;
        cfg.set_confirm_callback(make_signature_confirmer(window.get(), dialogs));
    }

    // Asks on another thread, as the service does, and waits there for the answer.
    std::future<bool> ask(const std::string& name) {
        return std::async(std::launch::async, [this, name] {
            ConfirmationRequest request;
            request.display_name = name;
            return cfg.confirm_signature(std::move(request), timeout);
        });
    }

    static bool ready(std::future<bool>& f) { return f.wait_for(0s) == std::future_status::ready; }

    // Waits, without running the GUI event loop, until the request has been queued.
    void wait_queued(std::size_t count) {
        for (int i = 0; i < 2000 && capture.messages(LOGGER).size() < count; ++i) {
            std::this_thread::sleep_for(1ms);
        }
        ASSERT_GE(capture.messages(LOGGER).size(), count);
    }

    LogCapture capture;
    ScriptedDialogs dialogs;
    std::unique_ptr<QWidget> window;
    AppConfig cfg;
    std::chrono::milliseconds timeout{20s};
};

TEST_F(ConfirmerTest, AnswerReachesTheWaitingThreadWithTheDialogTextAndLogLines) {
    struct Case {
        std::string name;
        bool yes;
        QString shown_name;
    };
    const Case cases[] = {
        {"contrato.pdf", true, QStringLiteral("contrato.pdf")},
        {"recibo.pdf", false, QStringLiteral("recibo.pdf")},
        {"", true, QStringLiteral("documento")},
    };
    use_confirmer();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dialogs.clear_shown();
        const std::size_t before = capture.messages(LOGGER).size();
        dialogs.answer_yes_no(c.yes);
        auto answer = ask(c.name);
        ASSERT_TRUE(wait_until([&] { return ready(answer); }));
        EXPECT_EQ(answer.get(), c.yes);

        ASSERT_EQ(dialogs.shown().size(), 1u);
        const ShownDialog& d = dialogs.shown().front();
        EXPECT_EQ(d.kind, DialogKind::Question);
        EXPECT_EQ(d.parent, window.get());
        EXPECT_EQ(d.title, QStringLiteral("quorvel — Confirmar assinatura"));
        EXPECT_EQ(d.text,
                  QStringLiteral("Uma aplicação solicitou a assinatura digital do documento:\n\n") +
                      c.shown_name + QStringLiteral("\n\nDeseja autorizar esta assinatura?"));

        const auto all = capture.messages(LOGGER);
        const std::vector<std::string> lines(all.begin() + static_cast<long>(before), all.end());
        const std::vector<std::string> expected{
            "confirm.prompt_scheduled document=" + c.name,
            "confirm.prompt_shown document=" + c.name,
            std::string("confirm.prompt_answered authorized=") + (c.yes ? "True" : "False"),
        };
        EXPECT_EQ(lines, expected);
    }
}

TEST_F(ConfirmerTest, LongNameIsShownWholeAndLoggedAsItsFirst200Characters) {
    // Two-byte characters make sure the cut counts characters, not bytes.
    std::string name;
    for (int i = 0; i < 300; ++i) {
        name += (i % 2 == 0) ? "ç" : "a";
    }
    std::string first200;
    for (int i = 0; i < 200; ++i) {
        first200 += (i % 2 == 0) ? "ç" : "a";
    }
    use_confirmer();
    dialogs.answer_yes_no(true);
    auto answer = ask(name);
    ASSERT_TRUE(wait_until([&] { return ready(answer); }));
    EXPECT_TRUE(answer.get());
    ASSERT_EQ(dialogs.shown().size(), 1u);
    EXPECT_TRUE(dialogs.shown().front().text.contains(QString::fromStdString(name)));
    EXPECT_TRUE(capture.contains(LOGGER, spdlog::level::info,
                                 "confirm.prompt_scheduled document=" + first200));
    EXPECT_TRUE(
        capture.contains(LOGGER, spdlog::level::info, "confirm.prompt_shown document=" + first200));
}

TEST_F(ConfirmerTest, QueuedRequestsAreShownOneAtATimeInArrivalOrder) {
    use_confirmer();
    // The first dialog stays "open" for a while and runs the event loop meanwhile, as a modal
    // dialog does; the second request must not open a dialog on top of it.
    dialogs.answer_yes_no(true, [] { spin_events(300ms); });
    dialogs.answer_yes_no(false);

    auto first = ask("primeiro.pdf");
    wait_queued(1);
    auto second = ask("segundo.pdf");
    wait_queued(2);

    ASSERT_TRUE(wait_until([&] { return ready(first) && ready(second); }));
    EXPECT_TRUE(first.get());
    EXPECT_FALSE(second.get());
    ASSERT_EQ(dialogs.shown().size(), 2u);
    EXPECT_TRUE(dialogs.shown()[0].text.contains(QStringLiteral("primeiro.pdf")));
    EXPECT_TRUE(dialogs.shown()[1].text.contains(QStringLiteral("segundo.pdf")));
    EXPECT_EQ(dialogs.max_open(), 1);
}

TEST_F(ConfirmerTest, ARequestWhoseTimeRanOutLeavesTheLineAndIsNeverShown) {
    use_confirmer(150ms);
    // No event loop runs, so nobody answers in time.
    auto answer = ask("atrasado.pdf");
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(answer.get());
    EXPECT_TRUE(capture.contains(LOGGER, spdlog::level::info,
                                 "confirm.prompt_answered authorized=false reason=timeout"));
    EXPECT_EQ(cfg.confirmations.waiting(), 0u);

    // When the event loop runs, the posted request is found answered already: no dialog.
    dialogs.answer_yes_no(true);
    spin_events(200ms);
    EXPECT_TRUE(dialogs.shown().empty());

    // The next request is shown as usual.
    use_confirmer();
    auto next = ask("seguinte.pdf");
    ASSERT_TRUE(wait_until([&] { return ready(next); }));
    EXPECT_TRUE(next.get());
}

TEST_F(ConfirmerTest, DialogThatFailsCountsAsNoAndTheNextRequestIsShown) {
    use_confirmer();
    dialogs.fail_next(DialogKind::Question);
    auto failed = ask("falha.pdf");
    ASSERT_TRUE(wait_until([&] { return ready(failed); }));
    EXPECT_FALSE(failed.get());

    bool logged_failure = false;
    for (const auto& line : capture.records()) {
        if (line.logger == LOGGER && line.level == spdlog::level::warn &&
            line.message.rfind("confirm.prompt_failed\n", 0) == 0 &&
            line.message.find("the dialog could not be shown") != std::string::npos) {
            logged_failure = true;
        }
    }
    EXPECT_TRUE(logged_failure);
    EXPECT_TRUE(
        capture.contains(LOGGER, spdlog::level::info, "confirm.prompt_answered authorized=False"));

    dialogs.answer_yes_no(true);
    auto next = ask("seguinte.pdf");
    ASSERT_TRUE(wait_until([&] { return ready(next); }));
    EXPECT_TRUE(next.get());
}

TEST_F(ConfirmerTest, NothingIsShownOnceTheWindowIsGone) {
    use_confirmer();
    window.reset();
    auto answer = ask("tarde.pdf");
    ASSERT_TRUE(wait_until([&] { return ready(answer); }));
    EXPECT_FALSE(answer.get());
    spin_events(150ms);
    EXPECT_TRUE(dialogs.shown().empty());
}

}  // namespace
}  // namespace quorvel::test
