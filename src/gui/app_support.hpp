#pragma once

#include <filesystem>

class QWidget;

namespace quorvel {

// The folder of run-time assets ("icon.png"): the installed data folder
// (<prefix>/share/quorvel/assets beside the executable's bin folder) when it exists, otherwise
// the source tree's assets folder.
std::filesystem::path get_assets_dir();

// Sets "icon.png" as the icon of the window and of every window created afterwards. A missing
// or unreadable image leaves the window without an icon, silently.
void apply_window_icon(QWidget* window);

// Shows, raises and focuses the window, then lets pending drawing and geometry work run so the
// window is in place before a modal dialog opens over it.
void bring_app_to_front(QWidget* window);

}  // namespace quorvel
