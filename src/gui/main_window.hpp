#pragma once

#include "gui/log_sink.hpp"

#include <QWidget>

#include <functional>

class QTabWidget;
class QCloseEvent;

namespace quorvel {

class AgentState;
class SignerService;
class ConfigTab;
class Dialogs;
class HistoryTab;
class LogsTab;
class SignFileTab;
class StatusTab;

// The application's window: five tabs in a notebook. Closing it ends the whole program.
class MainWindow : public QWidget {
    Q_OBJECT

public:
    static constexpr const char* TITLE = "quorvel";
    static constexpr int WIDTH = 520;
    static constexpr int HEIGHT = 480;

    // Every dialog of the tabs goes through `dialogs`; the logs tab appends its on-screen log
    // handler to `log_handlers`. Both must outlive the window.
    MainWindow(SignerService& signers, Dialogs& dialogs, LogHandlerList& log_handlers,
               QWidget* parent = nullptr);

    // What the close button does; without a handler it destroys the window.
    void set_on_window_close(std::function<void()> handler);

    // Un-hides the window, raises it above the others and gives it the keyboard focus.
    void show_and_focus();

    // The agent's shared state, which the window shows.
    AgentState& state() const { return state_; }
    QTabWidget* notebook() const { return notebook_; }
    ConfigTab* tab_config() const { return tab_config_; }
    SignFileTab* tab_sign_file() const { return tab_sign_file_; }
    StatusTab* tab_status() const { return tab_status_; }
    LogsTab* tab_logs() const { return tab_logs_; }
    HistoryTab* tab_history() const { return tab_history_; }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    AgentState& state_;
    QTabWidget* notebook_ = nullptr;
    ConfigTab* tab_config_ = nullptr;
    SignFileTab* tab_sign_file_ = nullptr;
    StatusTab* tab_status_ = nullptr;
    LogsTab* tab_logs_ = nullptr;
    HistoryTab* tab_history_ = nullptr;
    std::function<void()> on_close_;
};

// Shows, raises and focuses the window, then lets pending drawing and geometry work run so the
// window is in place before a modal dialog opens over it.
void bring_app_to_front(QWidget* window);

}  // namespace quorvel
