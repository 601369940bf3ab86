#include "gui/token_prompts.hpp"

#include "gui/dialogs.hpp"
#include "gui/gui_support.hpp"
#include "state/confirmation.hpp"

#include <QMetaObject>
#include <QPointer>
#include <QThread>
#include <QWidget>

#include <chrono>
#include <future>
#include <memory>

namespace quorvel {
namespace {

const QString TITLE = QStringLiteral("Token A3");

// Runs `ask` on the GUI thread and returns its answer; `fallback` when the window is gone, the
// question could not be shown or the answer did not come in time.
template <typename T, typename Ask>
T on_gui_thread(const QPointer<QWidget>& window, Ask ask, T fallback) {
    if (!window) {
        return fallback;
    }
    if (QThread::currentThread() == window->thread()) {
        return ask();
    }
    auto answer = std::make_shared<std::promise<T>>();
    std::future<T> reply = answer->get_future();
    // The window is the context: a question posted for a window that is gone is dropped, and the
    // promise with it, which ends the wait below at once.
    QMetaObject::invokeMethod(
        window.data(),
        [answer, ask, fallback] {
            try {
                answer->set_value(ask());
            } catch (...) {
                answer->set_value(fallback);
            }
        },
        Qt::QueuedConnection);
    if (reply.wait_for(std::chrono::seconds(CONFIRM_TIMEOUT_SECONDS)) !=
        std::future_status::ready) {
        return fallback;
    }
    try {
        return reply.get();
    } catch (const std::future_error&) {
        return fallback;
    }
}

}  // namespace

TokenPrompts make_token_prompts(QWidget* window, Dialogs& dialogs) {
    const QPointer<QWidget> owner(window);
    TokenPrompts prompts;
    prompts.ask_pin = [owner, &dialogs](const std::string& reason,
                                        const std::string& warning) -> std::optional<SharedSecret> {
        return on_gui_thread<std::optional<SharedSecret>>(
            owner,
            [owner, &dialogs, reason, warning]() -> std::optional<SharedSecret> {
                QString label = qstr(reason);
                if (!warning.empty()) {
                    label += QStringLiteral("\n\n") + qstr(warning);
                }
                label += QStringLiteral("\n\nPIN do token:");
                auto text = dialogs.get_password_text(
                    owner, QStringLiteral("quorvel — PIN do token A3"), label);
                if (!text || text->isEmpty()) {
                    return std::nullopt;
                }
                return take_secret_text(*text);
            },
            std::optional<SharedSecret>());
    };
    prompts.confirm_login = [owner, &dialogs](const std::string& warning) {
        return on_gui_thread<bool>(
            owner,
            [owner, &dialogs, warning] {
                return dialogs.ask_yes_no(
                    owner, TITLE,
                    qstr(warning) + QStringLiteral("\n\nDeseja tentar o login com este PIN?"));
            },
            false);
    };
    prompts.wait_on_reader = [owner, &dialogs](const std::string& message,
                                               const std::shared_future<void>& done) {
        auto finished = [done] {
            return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        };
        if (owner && QThread::currentThread() == owner->thread()) {
            dialogs.show_until(owner, TITLE, qstr(message), finished);
            return;
        }
        // Another thread: the message is put up on the GUI thread, and this thread waits for the
        // reader itself.
        if (owner) {
            QMetaObject::invokeMethod(
                owner.data(),
                [owner, &dialogs, message, finished] {
                    guard_event_handler("wait_on_reader", [&] {
                        dialogs.show_until(owner, TITLE, qstr(message), finished);
                    });
                },
                Qt::QueuedConnection);
        }
        done.wait();
    };
    return prompts;
}

}  // namespace quorvel
