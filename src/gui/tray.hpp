#pragma once

#include "state/service_status.hpp"

#include <QImage>
#include <QString>

#include <filesystem>
#include <functional>

class QSystemTrayIcon;

namespace quorvel {

class MainWindow;

inline constexpr const char* TRAY_NAME = "quorvel";
inline constexpr const char* TRAY_TITLE = "quorvel — Agente de Assinatura Digital";
inline constexpr int TRAY_ICON_SIZE = 64;

// The tray image from the file: stretched to 64 × 64 RGBA; an opaque green square
// (34, 139, 34) when the file is missing or cannot be decoded.
QImage load_tray_image(const std::filesystem::path& file);

// The tray image from the assets folder.
QImage load_icon(const QString& file_name = QStringLiteral("icon.png"));

using QuitAction = std::function<void(QSystemTrayIcon*)>;

// The text shown when the pointer rests on the icon: the title, and below it why the service is
// stopped when it could not listen.
QString tray_tooltip(const ServiceStatus::Snapshot& status);
// The same with the default certificate named on a line of its own ("Certificado padrão: …"),
// when `default_certificate` is not empty.
QString tray_tooltip(const ServiceStatus::Snapshot& status, const QString& default_certificate);

// The tray icon, not yet shown: menu "Abrir quorvel" (the default, also run when the icon is
// activated), a separator, "Sair". "Abrir quorvel" posts the window's show to the GUI thread;
// "Sair" calls on_quit with the icon. The icon is a child of the window. With `status`, the
// tooltip follows the service's state and names the default of the user's set of certificates
// (read every 2 seconds); `status` must outlive the icon.
QSystemTrayIcon* create_tray(MainWindow* window, QuitAction on_quit,
                             const ServiceStatus* status = nullptr);

// Shows the icon where the system has a tray; without one the agent runs without it.
void run_tray(QSystemTrayIcon* icon);

}  // namespace quorvel
