#include "gui/token_prompts.hpp"

#include "gui/dialogs.hpp"
#include "gui/gui_support.hpp"
#include "state/confirmation.hpp"

#include <QMetaObject>
#include <QPointer>
#include <QThread>
#include <QWidget>

#include <algorithm>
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

// The prompt's text in one wiped buffer, or nullopt when it was cancelled or left blank. The
// dialog's own copy of the text is overwritten either way.
std::optional<SharedSecret> ask_secret(Dialogs& dialogs, QWidget* window, const QString& title,
                                       const QString& label) {
    auto text = dialogs.get_password_text(window, title, label);
    if (!text) {
        return std::nullopt;
    }
    // Tested in place: trimmed() would make another copy of the characters.
    if (std::all_of(text->cbegin(), text->cend(), [](QChar c) { return c.isSpace(); })) {
        wipe_text(*text);
        return std::nullopt;
    }
    return take_secret_text(*text);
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

std::optional<SharedSecret> WindowSignerPrompts::ask_file_password(const std::string& file_name) {
    return ask_secret(dialogs_, window_, QStringLiteral("quorvel — Senha do certificado"),
                      QStringLiteral("Senha do certificado A1\n(%1):").arg(qstr(file_name)));
}

std::optional<SharedSecret> WindowSignerPrompts::ask_token_pin() {
    return ask_secret(dialogs_, window_, QStringLiteral("quorvel — PIN do token A3"),
                      QStringLiteral("PIN do token (certificado A3):"));
}

TokenPrompts WindowSignerPrompts::token_prompts() {
    return make_token_prompts(window_, dialogs_);
}

void WindowSignerPrompts::report_failure(const std::string& message) {
    QWidget* window = window_;
    if (!window) {
        return;
    }
    Dialogs& dialogs = dialogs_;
    const QString text = qstr(message);
    // The window is the context: a dialog posted for a window that is gone is dropped.
    QMetaObject::invokeMethod(
        window,
        [window, &dialogs, text] {
            guard_event_handler("startup_load_error", [&] {
                dialogs.error(window, QStringLiteral("Certificado"), text);
            });
        },
        Qt::QueuedConnection);
}

}  // namespace quorvel
