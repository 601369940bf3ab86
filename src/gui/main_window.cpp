#include "gui/main_window.hpp"

#include "core/config.hpp"
#include "gui/app_support.hpp"

#include <QCloseEvent>
#include <QTabWidget>
#include <QVBoxLayout>

namespace quorvel {

MainWindow::MainWindow(AppConfig& cfg, QWidget* parent) : QWidget(parent) {
    (void)cfg;
    setWindowTitle(TITLE);
    apply_window_icon(this);
    resize(WIDTH, HEIGHT);
    setMinimumSize(480, 400);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(8, 8, 8, 8);
    notebook_ = new QTabWidget(this);
    layout->addWidget(notebook_);

    tab_config_ = new QWidget(notebook_);
    tab_sign_file_ = new QWidget(notebook_);
    tab_status_ = new QWidget(notebook_);
    tab_logs_ = new QWidget(notebook_);

    notebook_->addTab(tab_config_, QStringLiteral("  Configuração  "));
    notebook_->addTab(tab_sign_file_, QStringLiteral("  Assinar arquivo  "));
    notebook_->addTab(tab_status_, QStringLiteral("  Status  "));
    notebook_->addTab(tab_logs_, QStringLiteral("  Logs  "));
    notebook_->setCurrentIndex(0);
}

void MainWindow::set_on_window_close(std::function<void()> handler) { on_close_ = std::move(handler); }

void MainWindow::show() {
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

}  // namespace quorvel
