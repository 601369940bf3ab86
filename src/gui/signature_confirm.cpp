#include "gui/signature_confirm.hpp"

#include "core/logging.hpp"
#include "gui/app_support.hpp"
#include "gui/dialogs.hpp"
#include "gui/gui_support.hpp"

#include <QApplication>
#include <QMetaObject>
#include <QPointer>
#include <QWidget>

#include <memory>

namespace quorvel {
namespace {

const char* const LOGGER = "quorvel.gui.signature_confirm";

struct ConfirmState {
    QPointer<QWidget> window;
    Dialogs* dialogs = nullptr;
};

// On the GUI thread: the dialog for one request, and its answer.
void present(const ConfirmState& state, const std::shared_ptr<PendingConfirmation>& pending) {
    // Whatever goes wrong here, the request is settled: its client must not wait for nothing.
    struct SettleAnyway {
        const std::shared_ptr<PendingConfirmation>& pending;
        ~SettleAnyway() { pending->settle(ConfirmationOutcome::declined); }
    } settle_anyway{pending};
    QWidget* window = state.window;
    if (!window) {
        pending->settle(ConfirmationOutcome::declined);
        return;
    }
    if (pending->settled()) {
        return;  // its client went away or its time ran out before its turn
    }
    const auto log = logging::get(LOGGER);
    const std::string& name = pending->request().display_name;
    bool answer = false;
    try {
        bring_app_to_front(window);
        log->info("confirm.prompt_shown document={}", utf8_head(name, 200));
        const std::string shown = name.empty() ? std::string("documento") : name;
        answer = state.dialogs->ask_yes_no(
            window, QStringLiteral("quorvel — Confirmar assinatura"),
            QStringLiteral("Uma aplicação solicitou a assinatura digital do documento:\n\n") +
                qstr(shown) + QStringLiteral("\n\nDeseja autorizar esta assinatura?"));
    } catch (...) {
        log->warn(logging::with_trace("confirm.prompt_failed", std::current_exception()));
        answer = false;
    }
    log->info("confirm.prompt_answered authorized={}", logging::bool_text(answer));
    pending->settle(answer ? ConfirmationOutcome::approved : ConfirmationOutcome::declined);
}

}  // namespace

ConfirmCallback make_signature_confirmer(QWidget* window, Dialogs& dialogs) {
    auto state = std::make_shared<ConfirmState>();
    state->window = window;
    state->dialogs = &dialogs;
    return [state](const std::shared_ptr<PendingConfirmation>& pending) {
        // Called on whichever thread made the request's turn come; the dialog belongs to the GUI
        // thread. The application object outlives every thread that can ask.
        QMetaObject::invokeMethod(
            qApp,
            [state, pending] {
                guard_event_handler("present_signature_request", [&] { present(*state, pending); });
            },
            Qt::QueuedConnection);
    };
}

}  // namespace quorvel
