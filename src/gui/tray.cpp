/*
 * Sets up the system tray icon with its picture, tooltip and menu. create_tray wires everything
 * but leaves the icon hidden, and run_tray shows it afterwards. The tooltip is polled at the
 * Status tab's interval and borrows its service_line wording, so both describe a stopped service
 * alike. Timer and menu are tied to the icon's lifetime, and the callbacks watch the window
 * through a QPointer.
 */
#include "gui/tray.hpp"

#include "core/logging.hpp"
#include "gui/app_support.hpp"
#include "gui/certificate_text.hpp"
#include "gui/gui_support.hpp"
#include "gui/main_window.hpp"
#include "gui/tab_status.hpp"
#include "state/agent_state.hpp"

#include <QAction>
#include <QApplication>
#include <QColor>
#include <QIcon>
#include <QMenu>
#include <QMetaObject>
#include <QPixmap>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QTimer>

#include <system_error>

namespace quorvel {

QImage load_tray_image(const std::filesystem::path& file) {
    std::error_code ec;
    // With the error_code overload a path that cannot be examined counts as missing instead of
    // throwing.
    if (std::filesystem::is_regular_file(file, ec)) {
        QImage image(QString::fromStdString(file.string()));
        if (!image.isNull()) {
            return image.convertToFormat(QImage::Format_RGBA8888)
                .scaled(TRAY_ICON_SIZE, TRAY_ICON_SIZE, Qt::IgnoreAspectRatio,
                        Qt::SmoothTransformation);
        }
    }
    // Both failed checks end here, so the caller gets a usable 64 × 64 image and needs no null
    // test.
    QImage square(TRAY_ICON_SIZE, TRAY_ICON_SIZE, QImage::Format_RGBA8888);
    square.fill(QColor(34, 139, 34, 255));
    return square;
}

QImage load_icon(const QString& file_name) {
    return load_tray_image(get_assets_dir() / file_name.toStdString());
}

QString tray_tooltip(const ServiceStatus::Snapshot& status) {
    QString text = QString::fromUtf8(TRAY_TITLE);
    if (status.state == ServiceStatus::State::stopped) {
        // The host can stay empty because service_line does not look at it for a stopped service.
        text += QLatin1Char('\n') + service_line(status, {}).text;
    }
    return text;
}

QString tray_tooltip(const ServiceStatus::Snapshot& status, const QString& default_certificate) {
    QString text = tray_tooltip(status);
    if (!default_certificate.isEmpty()) {
        text += QStringLiteral("\nCertificado padrão: ") + default_certificate;
    }
    return text;
}

QSystemTrayIcon* create_tray(MainWindow* window, QuitAction on_quit, const ServiceStatus* status) {
    auto* icon = new QSystemTrayIcon(window);
    icon->setObjectName(QString::fromUtf8(TRAY_NAME));
    icon->setIcon(QIcon(QPixmap::fromImage(load_icon())));
    icon->setToolTip(QString::fromUtf8(TRAY_TITLE));
    if (status) {
        QPointer<MainWindow> owner(window);
        auto show_status = [icon, status, owner] {
            const auto catalog = owner ? owner->state().certificate_catalog() : nullptr;
            icon->setToolTip(tray_tooltip(
                status->snapshot(), catalog ? default_certificate_text(*catalog) : QString()));
        };
        // Run once by hand, as the timer's first tick comes a full interval later.
        show_status();
        auto* timer = new QTimer(icon);
        QObject::connect(timer, &QTimer::timeout, icon, show_status);
        timer->start(StatusTab::REFRESH_MS);
    }

    // setContextMenu does not take ownership, and the icon is no widget that could be the menu's
    // parent, so the icon's destroyed signal disposes of the menu.
    auto* menu = new QMenu();
    QObject::connect(icon, &QObject::destroyed, menu, &QObject::deleteLater);
    QAction* open = menu->addAction(QStringLiteral("Abrir quorvel"));
    menu->setDefaultAction(open);
    menu->addSeparator();
    QAction* quit = menu->addAction(QStringLiteral("Sair"));
    icon->setContextMenu(menu);

    QPointer<MainWindow> target(window);
    QObject::connect(open, &QAction::triggered, icon, [target] {
        // Posted, never run in place: the menu action must return at once.
        QMetaObject::invokeMethod(
            qApp,
            [target] {
                // Tested when the posted call runs: its context is the application, so it still
                // arrives if the window has gone in the meantime.
                if (target) {
                    target->show_and_focus();
                }
            },
            Qt::QueuedConnection);
    });
    QObject::connect(quit, &QAction::triggered, icon, [icon, on_quit = std::move(on_quit)] {
        guard_event_handler("tray.quit", [&] { on_quit(icon); });
    });
    QObject::connect(
        icon, &QSystemTrayIcon::activated, icon, [open](QSystemTrayIcon::ActivationReason reason) {
            // Other reasons, such as the request for the context menu, do not open the window.
            // Triggering the action takes the same posted path as the menu entry.
            if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) {
                open->trigger();
            }
        });
    return icon;
}

void run_tray(QSystemTrayIcon* icon) {
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        logging::get("quorvel.main")->debug("tray.unavailable");
        return;
    }
    icon->show();
}

}  // namespace quorvel
