// One QApplication for the whole GUI test executable, a fresh HOME so that saving the settings
// never touches the real user's files, and the offscreen platform unless another is chosen.

#include "gui/dialogs.hpp"

#include <gtest/gtest.h>

#include <QApplication>

#include <cstdlib>
#include <filesystem>
#include <string>

int main(int argc, char** argv) {
    std::string home_template =
        (std::filesystem::temp_directory_path() / "quorvel-gui-home-XXXXXX").string();
    if (!::mkdtemp(home_template.data())) {
        return 2;
    }
    ::setenv("HOME", home_template.c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);

    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    quorvel::ensure_bullet_password_style();
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();

    std::error_code ec;
    std::filesystem::remove_all(home_template, ec);
    return result;
}
