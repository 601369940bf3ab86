// One QApplication for the whole GUI test executable, a fresh home and data folders so that saving
// the settings never touches the real user's files, and the offscreen platform unless another is
// chosen.

#include "gui/dialogs.hpp"
#include "support/platform.hpp"
#include "support/test_pki.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFont>

int main(int argc, char** argv) {
    const quorvel::test::TempDir home;
    // The configuration lives under HOME on Linux and under APPDATA on Windows; the history under
    // XDG_DATA_HOME and APPDATA.
    quorvel::test::set_environment("HOME", home.path().string());
    quorvel::test::set_environment("APPDATA", (home / "AppData").string());
    quorvel::test::set_environment("XDG_DATA_HOME", (home / ".local" / "share").string());
    if (!quorvel::test::environment("QT_QPA_PLATFORM")) {
        quorvel::test::set_environment("QT_QPA_PLATFORM", "offscreen");
    }
#if defined(QUORVEL_TEST_FONT_DIR)
    // Qt's offscreen platform for Windows reads fonts from one folder only (QT_QPA_FONTDIR, which
    // Wine, passing no QT_ variable on to a program, cannot bring from outside); without any,
    // text has no metrics.
    quorvel::test::set_environment("QT_QPA_FONTDIR", QUORVEL_TEST_FONT_DIR);
#endif
#if defined(QUORVEL_TEST_PDF_EXPORT_DIR)
    if (!quorvel::test::environment("QUORVEL_PDF_EXPORT_DIR")) {
        quorvel::test::set_environment("QUORVEL_PDF_EXPORT_DIR", QUORVEL_TEST_PDF_EXPORT_DIR);
    }
#endif

    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
#if defined(QUORVEL_TEST_FONT_DIR)
    // What fontconfig makes of the default "Sans Serif" on the Linux test machines.
    QApplication::setFont(QFont(QStringLiteral("DejaVu Sans"), 9));
#endif
    quorvel::ensure_bullet_password_style();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
