#pragma once

#include <QWidget>

#include <functional>

class QTabWidget;
class QCloseEvent;

namespace quorvel {

class AppConfig;

// The application's window: four tabs in a notebook. Closing it ends the whole program.
class MainWindow : public QWidget {
    Q_OBJECT

public:
    static constexpr const char* TITLE = "quorvel";
    static constexpr int WIDTH = 520;
    static constexpr int HEIGHT = 480;

    explicit MainWindow(AppConfig& cfg, QWidget* parent = nullptr);

    // What the close button does; without a handler it destroys the window.
    void set_on_window_close(std::function<void()> handler);

    // Un-hides the window, raises it above the others and gives it the keyboard focus.
    void show();

    QTabWidget* notebook() const { return notebook_; }
    QWidget* tab_config() const { return tab_config_; }
    QWidget* tab_sign_file() const { return tab_sign_file_; }
    QWidget* tab_status() const { return tab_status_; }
    QWidget* tab_logs() const { return tab_logs_; }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    QTabWidget* notebook_ = nullptr;
    QWidget* tab_config_ = nullptr;
    QWidget* tab_sign_file_ = nullptr;
    QWidget* tab_status_ = nullptr;
    QWidget* tab_logs_ = nullptr;
    std::function<void()> on_close_;
};

}  // namespace quorvel
