#pragma once

#include <filesystem>

class QWidget;

namespace quorvel {

// Where the program's run-time files are, found from the folder of its executable and never from
// a path fixed when it was built. Run from the build tree, assets/ and drivers/ lie beside the
// executable (the build copies them there); installed, the executable is in <prefix>/bin and they
// are <prefix>/share/quorvel/assets and <prefix>/lib/quorvel/drivers.
struct RuntimeDirs {
    std::filesystem::path assets;       // holds icon.png
    std::filesystem::path driver_data;  // holds drivers/<os> (see set_driver_data_dir)
};
RuntimeDirs runtime_dirs(const std::filesystem::path& executable_dir);

// The same for the running program; empty paths before the QApplication exists.
std::filesystem::path get_assets_dir();
std::filesystem::path get_driver_data_dir();

// Sets "icon.png" as the icon of the window and of every window created afterwards. A missing
// or unreadable image leaves the window without an icon, silently.
void apply_window_icon(QWidget* window);

}  // namespace quorvel
