/*
 * Finds the program's assets and driver data from the executable's folder and sets the window icon
 * from them. The folder is looked up again at each call, so nothing is cached from before the
 * application object exists.
 */
#include "gui/app_support.hpp"

#include <QApplication>
#include <QCoreApplication>
#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QWidget>

#include <system_error>

namespace quorvel {

namespace fs = std::filesystem;

namespace {

RuntimeDirs running_program_dirs() {
    if (!QCoreApplication::instance()) {
        return {};
    }
    return runtime_dirs(fs::path(QCoreApplication::applicationDirPath().toStdString()));
}

}  // namespace

RuntimeDirs runtime_dirs(const fs::path& executable_dir) {
    std::error_code ec;
    // The error_code overload does not throw on a file system error; a folder that cannot be
    // examined counts as absent, and the installed layout is used.
    if (fs::is_directory(executable_dir / "assets", ec)) {
        return {executable_dir / "assets", executable_dir};
    }
    // For an executable in /usr/bin the prefix is /usr, giving /usr/share/quorvel/assets and
    // /usr/lib/quorvel. The path is only rewritten as text, without following links.
    const fs::path prefix = (executable_dir / "..").lexically_normal();
    return {prefix / "share" / "quorvel" / "assets", prefix / "lib" / "quorvel"};
}

fs::path get_assets_dir() {
    return running_program_dirs().assets;
}

fs::path get_driver_data_dir() {
    return running_program_dirs().driver_data;
}

void apply_window_icon(QWidget* window) {
    const fs::path path = get_assets_dir() / "icon.png";
    std::error_code ec;
    if (!window || !fs::is_regular_file(path, ec)) {
        return;
    }
    QImage image(QString::fromStdString(path.string()));
    if (image.isNull()) {
        return;
    }
    // Only shrinks, keeping the proportions: 1024 x 512 becomes 256 x 128, while a 64 x 64 image
    // stays as it is.
    if (image.width() > 256 || image.height() > 256) {
        image = image.scaled(256, 256, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    }
    const QIcon icon(QPixmap::fromImage(image.convertToFormat(QImage::Format_RGBA8888)));
    // The application-wide icon also covers every window created after this one.
    QApplication::setWindowIcon(icon);
    window->setWindowIcon(icon);
}

}  // namespace quorvel
