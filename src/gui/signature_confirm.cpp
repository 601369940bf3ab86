#include "gui/signature_confirm.hpp"

#include "core/logging.hpp"
#include "gui/dialogs.hpp"
#include "gui/gui_support.hpp"
#include "gui/main_window.hpp"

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
    SignatureDialogOptions options;
    Settings* settings = nullptr;
};

// Remembers that the user let `origin` see every certificate; false when it cannot be saved.
bool allow_listing(const ConfirmState& state, const std::string& origin) {
    const auto log = logging::get(LOGGER);
    if (state.settings == nullptr) {
        log->warn("confirm.listing_unavailable");
        return false;
    }
    try {
        allow_certificate_listing(*state.settings, origin);
        log->info("confirm.listing_allowed origin={}", sanitize_for_log(origin));
        return true;
    } catch (...) {
        log->warn(logging::with_trace("confirm.listing_save_failed", std::current_exception()));
        return false;
    }
}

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
    const ConfirmationRequest& request = pending->request();
    const bool listing = request.kind == ConfirmationKind::certificate_listing;
    bool answer = false;
    std::string chosen;
    // Read on the GUI thread only; the settling thread merely carries it back here.
    auto open_dialog = std::make_shared<QPointer<SignatureDialog>>();
    try {
        bring_app_to_front(window);
        if (listing) {
            log->info("confirm.listing_prompt_shown origin={}", sanitize_for_log(request.origin));
        } else {
            log->info("confirm.prompt_shown document={}", sanitize_for_log(request.display_name));
        }
        *open_dialog = new SignatureDialog(pending->request(), window, state.options);
        // Answered elsewhere (client gone, time up) while the dialog is open: it closes, so that
        // "Sim" is never pressed for a request already answered.
        pending->when_settled([open_dialog](ConfirmationOutcome) {
            QMetaObject::invokeMethod(
                qApp,
                [open_dialog] {
                    if (SignatureDialog* dialog = *open_dialog) {
                        dialog->close_answered();
                    }
                },
                Qt::QueuedConnection);
        });
        answer = state.dialogs->confirm_signature(*open_dialog);
        if (answer && *open_dialog) {
            chosen = (*open_dialog)->chosen_certificate();
        }
    } catch (...) {
        log->warn(logging::with_trace("confirm.prompt_failed", std::current_exception()));
        answer = false;
    }
    delete open_dialog->data();
    if (const auto outcome = pending->outcome()) {
        log->info("confirm.prompt_closed outcome={}", outcome_name(*outcome));
        return;
    }
    if (listing && answer) {
        answer = allow_listing(state, request.origin);
    }
    log->info("confirm.prompt_answered authorized={}", logging::bool_text(answer));
    if (answer && !chosen.empty()) {
        pending->approve_with(std::move(chosen));
        return;
    }
    pending->settle(answer ? ConfirmationOutcome::approved : ConfirmationOutcome::declined);
}

}  // namespace

ConfirmCallback make_signature_confirmer(QWidget* window, Dialogs& dialogs,
                                         SignatureDialogOptions options, Settings* settings) {
    auto state = std::make_shared<ConfirmState>();
    state->window = window;
    state->dialogs = &dialogs;
    state->options = std::move(options);
    state->settings = settings;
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
