#include "gui/signature_confirm.hpp"

#include "core/logging.hpp"
#include "gui/app_support.hpp"
#include "gui/dialogs.hpp"
#include "gui/gui_support.hpp"

#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace quorvel {
namespace {

const char* const LOGGER = "quorvel.gui.signature_confirm";

// A blocking queue of capacity one for the single answer to one request. Owned jointly by the
// waiting caller and the queued request, so an answer after the caller gave up lands safely.
class ReplySlot {
public:
    void put(bool answer) {
        {
            std::lock_guard lock(mutex_);
            if (answer_) {
                return;
            }
            answer_ = answer;
        }
        ready_.notify_all();
    }

    std::optional<bool> wait_for(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        ready_.wait_for(lock, timeout, [this] { return answer_.has_value(); });
        return answer_;
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::optional<bool> answer_;
};

struct ConfirmRequest {
    std::string document_name;
    std::shared_ptr<ReplySlot> reply;
};

struct ConfirmState {
    std::mutex pending_mutex;
    std::deque<ConfirmRequest> pending;
    bool processing = false;  // GUI thread only
    QPointer<QWidget> window;
    Dialogs* dialogs = nullptr;
};

void schedule_poll(const std::shared_ptr<ConfirmState>& state);

void process_confirm_queue(const std::shared_ptr<ConfirmState>& state) {
    if (state->processing) {
        schedule_poll(state);
        return;
    }
    std::optional<ConfirmRequest> request;
    {
        std::lock_guard lock(state->pending_mutex);
        if (!state->pending.empty()) {
            request = std::move(state->pending.front());
            state->pending.pop_front();
        }
    }
    if (!request) {
        schedule_poll(state);
        return;
    }

    state->processing = true;
    guard_event_handler("process_confirm_queue", [&] {
        const auto log = logging::get(LOGGER);
        QWidget* window = state->window;
        bring_app_to_front(window);
        log->info("confirm.prompt_shown document={}", utf8_head(request->document_name, 200));

        bool answer = false;
        try {
            const std::string shown =
                request->document_name.empty() ? std::string("documento") : request->document_name;
            answer = state->dialogs->ask_yes_no(
                window, QStringLiteral("quorvel — Confirmar assinatura"),
                QStringLiteral("Uma aplicação solicitou a assinatura digital do documento:\n\n") +
                    qstr(shown) + QStringLiteral("\n\nDeseja autorizar esta assinatura?"));
        } catch (...) {
            log->warn(logging::with_trace("confirm.prompt_failed", std::current_exception()));
            answer = false;
        }
        log->info("confirm.prompt_answered authorized={}", logging::bool_text(answer));
        request->reply->put(answer);
    });
    state->processing = false;
    schedule_poll(state);
}

void schedule_poll(const std::shared_ptr<ConfirmState>& state) {
    QWidget* window = state->window;
    if (!window) {
        return;
    }
    // The window is the timer's context: once it is destroyed, polling stops.
    QTimer::singleShot(CONFIRM_POLL_MS, window, [state] { process_confirm_queue(state); });
}

}  // namespace

ConfirmCallback make_signature_confirmer(QWidget* window, Dialogs& dialogs,
                                         std::chrono::milliseconds timeout) {
    auto state = std::make_shared<ConfirmState>();
    state->window = window;
    state->dialogs = &dialogs;
    schedule_poll(state);

    return [state, timeout](const std::string& document_name) -> bool {
        const auto log = logging::get(LOGGER);
        auto reply = std::make_shared<ReplySlot>();
        log->info("confirm.prompt_scheduled document={}", utf8_head(document_name, 200));
        {
            std::lock_guard lock(state->pending_mutex);
            state->pending.push_back(ConfirmRequest{document_name, reply});
        }
        if (const auto answer = reply->wait_for(timeout)) {
            return *answer;
        }
        log->info("confirm.prompt_answered authorized=false reason=timeout");
        return false;
    };
}

}  // namespace quorvel
