#include "gui/main_window.hpp"

#include "gui/app_support.hpp"
#include "gui/dialogs.hpp"
#include "gui/tab_config.hpp"
#include "gui/tab_history.hpp"
#include "gui/tab_logs.hpp"
#include "gui/tab_sign_file.hpp"
#include "gui/tab_status.hpp"
#include "signing/signer_service.hpp"
#include "state/agent_state.hpp"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QTabWidget>
#include <QVBoxLayout>

namespace quorvel {

MainWindow::MainWindow(SignerService& signers, Dialogs& dialogs, LogHandlerList& log_handlers,
                       QWidget* parent)
    : QWidget(parent), state_(signers.state()) {
    AgentState& cfg = state_;
    ensure_bullet_password_style();
    setWindowTitle(TITLE);
    apply_window_icon(this);
    resize(WIDTH, HEIGHT);
    setMinimumSize(480, 400);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(8, 8, 8, 8);
    notebook_ = new QTabWidget(this);
    layout->addWidget(notebook_);

    tab_config_ = new ConfigTab(notebook_, signers, dialogs);
    tab_sign_file_ = new SignFileTab(notebook_, cfg, dialogs);
    tab_status_ = new StatusTab(notebook_, cfg);
    tab_logs_ = new LogsTab(notebook_, log_handlers, dialogs);
    tab_history_ = new HistoryTab(notebook_, cfg, dialogs);

    notebook_->addTab(tab_config_, QStringLiteral("  Configuração  "));
    notebook_->addTab(tab_sign_file_, QStringLiteral("  Assinar arquivo  "));
    notebook_->addTab(tab_status_, QStringLiteral("  Status  "));
    notebook_->addTab(tab_logs_, QStringLiteral("  Logs  "));
    // Last, so that every tab chosen by its position keeps its place.
    notebook_->addTab(tab_history_, QStringLiteral("  Histórico  "));
    notebook_->setCurrentIndex(0);
}

void MainWindow::set_on_window_close(std::function<void()> handler) {
    on_close_ = std::move(handler);
}

void MainWindow::show_and_focus() {
    if (isMinimized()) {
        showNormal();
    } else {
        QWidget::show();
    }
    raise();
    activateWindow();
}

void MainWindow::closeEvent(QCloseEvent* event) {
    if (on_close_) {
        // The quit operation destroys the window itself, once the event loop gets to it.
        event->ignore();
        on_close_();
        return;
    }
    event->accept();
    deleteLater();
}

void bring_app_to_front(QWidget* window) {
    if (!window) {
        return;
    }
    if (auto* main = qobject_cast<MainWindow*>(window)) {
        main->show_and_focus();
    } else {
        window->showNormal();
        window->raise();
        window->activateWindow();
    }
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}

}  // namespace quorvel
