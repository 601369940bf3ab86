/*
 * Exercises the desktop window's widgets through a live Qt event loop: wheel events go to scroll
 * frames, tabs are measured at the default size, and the tray menu, message boxes, icons and asset
 * folders are judged by their results. Two fixtures carry shared state. One holds two scroll
 * frames side by side; the other builds a main window from an agent state, a signer service,
 * scripted dialogs and a log handler list. Qt lays out, shows and moves focus through events, so
 * tests run the loop before they read sizes, visibility or focus.
 */
#include "gui/main_window.hpp"

#include "gui/app_support.hpp"
#include "gui/dialogs.hpp"
#include "gui/gui_support.hpp"
#include "gui/scrollable.hpp"
#include "gui/tab_config.hpp"
#include "gui/tab_history.hpp"
#include "gui/tab_logs.hpp"
#include "gui/tab_sign_file.hpp"
#include "gui/tab_status.hpp"
#include "gui/tray.hpp"
#include "gui_test_support.hpp"
#include "signing/signer_service.hpp"
#include "state/agent_state.hpp"
#include "support/test_pki.hpp"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QScrollBar>
#include <QSpinBox>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

namespace quorvel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A wheel event as the scroll area receives it, after Qt has passed it up from the widget under
// the pointer (Qt lets only real, spontaneous wheel events travel up to parents).
void send_wheel(QWidget* target, int delta_y, int delta_x = 0) {
    // The angle delta counts 120 per wheel notch, and a negative y turns the wheel towards the
    // person, which moves the page down. sendEvent delivers in place, so the effect can be read as
    // soon as this function returns.
    const QPointF local(5, 5);
    QWheelEvent event(local, target->mapToGlobal(local), QPoint(), QPoint(delta_x, delta_y),
                      Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(target, &event);
}

// Two frames stand side by side so that a test can tell whether a wheel event moves its own frame
// alone. Their content is far taller than the 400-pixel parent, which gives both a scroll range.
class ScrollFrameTest : public ::testing::Test {
protected:
    ScrollFrameTest() {
        auto* row = new QHBoxLayout(&parent);
        // Looping over the addresses of the two members lets one body both create the frame and
        // store it in `left` or `right`.
        for (VerticalScrollFrame** frame : {&left, &right}) {
            *frame = new VerticalScrollFrame(&parent);
            auto* tall = new QLabel(QStringLiteral("conteúdo"), (*frame)->body());
            tall->setMinimumHeight(2000);
            auto* layout = new QHBoxLayout((*frame)->body());
            layout->addWidget(tall);
            row->addWidget(*frame);
        }
        parent.resize(600, 400);
        parent.show();
        // Showing and laying out finish through events; without this pause the tests could read
        // viewport heights and scroll ranges from before the layout settled.
        spin_events(20ms);
    }

    int value(VerticalScrollFrame* f) const { return f->verticalScrollBar()->value(); }

    // Owns both frames through Qt's parent link, so the raw pointers below are never deleted by
    // the fixture and stay valid as long as it does.
    QWidget parent;
    VerticalScrollFrame* left = nullptr;
    VerticalScrollFrame* right = nullptr;
};

TEST_F(ScrollFrameTest, BodyIsAsWideAsTheVisibleAreaAndScrollsOnlyVertically) {
    EXPECT_EQ(left->body()->width(), left->viewport()->width());
    EXPECT_GT(left->verticalScrollBar()->maximum(), 0);
    EXPECT_EQ(left->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    // A second width shows that the body follows the viewport on resize and was not merely sized
    // right once at the start.
    parent.resize(900, 400);
    spin_events(20ms);
    EXPECT_EQ(left->body()->width(), left->viewport()->width());
}

TEST_F(ScrollFrameTest, WheelScrollsTheFrameUnderThePointerByATenthOfItsHeightPerNotch) {
    // Integer division: a viewport 385 pixels high gives a unit of 38, and the bar then goes to
    // 38, 114 and 76 through the steps below.
    const int unit = left->viewport()->height() / 10;
    // With a unit of zero the expectations below would also hold for a frame that never scrolls.
    ASSERT_GT(unit, 0);
    send_wheel(left->viewport(), -120);
    EXPECT_EQ(value(left), unit);
    EXPECT_EQ(value(right), 0) << "only the frame under the pointer scrolls";
    // Two notches in one event must count as two units, on top of the one already scrolled.
    send_wheel(left->viewport(), -240);
    EXPECT_EQ(value(left), 3 * unit);
    send_wheel(left->viewport(), 120);
    EXPECT_EQ(value(left), 2 * unit);
    send_wheel(left->viewport(), 0, -120);
    EXPECT_EQ(value(left), 2 * unit) << "a horizontal wheel does not scroll";
}

TEST_F(ScrollFrameTest, FineWheelStepsAddUpInsteadOfBeingDropped) {
    const int unit = left->viewport()->height() / 10;
    // Eight steps of 15 make one notch of 120. With a unit of 38 each step is worth 4.75 pixels;
    // cutting the fraction off each time would end at 32, not 38.
    for (int i = 0; i < 8; ++i) {
        send_wheel(left->viewport(), -15);
    }
    EXPECT_EQ(value(left), unit);
    // Half a notch may fall between two pixels, so the result is allowed to be one pixel off
    // either way: with a unit of 37 the range is 54 to 56.
    send_wheel(left->viewport(), -60);
    EXPECT_GE(value(left), unit + unit / 2 - 1);
    EXPECT_LE(value(left), unit + unit / 2 + 1);
}

TEST(ScrollFrameControls, WheelOverAnUnfocusedListOrSpinBoxScrollsThePageInstead) {
    QWidget window;
    auto* layout = new QHBoxLayout(&window);
    auto* frame = new VerticalScrollFrame(&window);
    layout->addWidget(frame);
    auto* column = new QVBoxLayout(frame->body());
    auto* combo = new QComboBox(frame->body());
    combo->addItems(
        {QStringLiteral("primeiro"), QStringLiteral("segundo"), QStringLiteral("terceiro")});
    auto* spin = new QSpinBox(frame->body());
    spin->setRange(0, 100);
    // A value in the middle of the range leaves room to step both ways, so an unchanged 50 cannot
    // be the effect of a limit.
    spin->setValue(50);
    // Holds the focus whenever the list and the spin box must be without it.
    auto* elsewhere = new QLineEdit(frame->body());
    column->addWidget(combo);
    column->addWidget(spin);
    column->addWidget(elsewhere);
    auto* tall = new QLabel(QStringLiteral("conteúdo"), frame->body());
    tall->setMinimumHeight(2000);
    column->addWidget(tall);
    window.resize(400, 300);
    window.show();
    window.activateWindow();
    // A widget reports focus only while its window is active, so the focus waits below would time
    // out if this step were skipped.
    ASSERT_TRUE(wait_until([&] { return window.isActiveWindow(); }));
    elsewhere->setFocus();
    ASSERT_TRUE(wait_until([&] { return elsewhere->hasFocus(); }));

    const int unit = frame->viewport()->height() / 10;
    QScrollBar* bar = frame->verticalScrollBar();
    // The list and the spin box have no common way to read their value, so each case brings its
    // own reader.
    struct Case {
        QWidget* control;
        std::function<int()> value;
    };
    const Case cases[] = {{combo, [&] { return combo->currentIndex(); }},
                          {spin, [&] { return spin->value(); }}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.control->metaObject()->className());
        // StrongFocus takes focus by Tab and by click but, unlike WheelFocus, not by the wheel.
        // Otherwise scrolling past a control would select it and the next notch would change its
        // value.
        EXPECT_EQ(c.control->focusPolicy(), Qt::StrongFocus) << "the wheel must not take focus";
        // The previous case leaves the bar one unit down; each case measures from the top.
        bar->setValue(0);
        const int before = c.value();
        // This synthetic event does not climb to the parent by itself, so the page moves here only
        // if the event is handed on to the frame explicitly.
        send_wheel(c.control, -120);
        EXPECT_EQ(c.value(), before) << "an unfocused control keeps its value";
        EXPECT_EQ(bar->value(), unit) << "the page scrolls instead";
        EXPECT_FALSE(c.control->hasFocus());

        // Once the person has chosen the control, the wheel is its own.
        c.control->setFocus();
        ASSERT_TRUE(wait_until([&] { return c.control->hasFocus(); }));
        send_wheel(c.control, -120);
        // One notch down moves the list from index 0 to 1 and the spin box from 50 to 49; the test
        // asks only for a change.
        EXPECT_NE(c.value(), before);
        EXPECT_EQ(bar->value(), unit) << "the page stays where it was";
        // Gives the focus back, so that the next control starts out unfocused.
        elsewhere->setFocus();
        ASSERT_TRUE(wait_until([&] { return elsewhere->hasFocus(); }));
    }
}

// Checks that the wheel guard reaches a list nested inside a panel of a real tab, and that it
// still holds for items added after the window was built.
TEST(ScrollFrameControls, TheTokenCertificateListOfTheConfigurationTabIsGuarded) {
    AgentState cfg;
    SignerService signers{cfg};
    ScriptedDialogs dialogs;
    LogHandlerList handlers;
    MainWindow window(signers, dialogs, handlers);
    window.show();
    spin_events(20ms);
    QComboBox* choice = window.tab_config()->a3_panel()->cert_choice();
    EXPECT_EQ(choice->focusPolicy(), Qt::StrongFocus);
    choice->addItems({QStringLiteral("um"), QStringLiteral("dois")});
    // From the first of two entries, a wheel step down would have somewhere to go if the guard
    // were absent.
    choice->setCurrentIndex(0);
    send_wheel(choice, -120);
    EXPECT_EQ(choice->currentIndex(), 0);
}

// Members are built in the order they are declared, so `window` comes last and receives references
// to objects that already exist.
class WindowTest : public ::testing::Test {
protected:
    WindowTest() : window(new MainWindow(signers, dialogs, handlers)) {}
    // The window goes while the services it refers to are still alive. If a test has already
    // closed and destroyed it, the QPointer is null and this delete does nothing.
    ~WindowTest() override { delete window.data(); }

    AgentState cfg;

    SignerService signers{cfg};
    ScriptedDialogs dialogs;
    LogHandlerList handlers;
    QPointer<MainWindow> window;
};

TEST_F(WindowTest, FiveTabsInOrderOnA520By480Window) {
    EXPECT_EQ(window->windowTitle(), QStringLiteral("quorvel"));
    EXPECT_EQ(window->size(), QSize(520, 480));
    EXPECT_EQ(window->minimumSize(), QSize(480, 400));
    QTabWidget* tabs = window->notebook();
    ASSERT_EQ(tabs->count(), 5);
    EXPECT_EQ(tabs->tabText(0), QStringLiteral("  Configuração  "));
    EXPECT_EQ(tabs->tabText(1), QStringLiteral("  Assinar arquivo  "));
    EXPECT_EQ(tabs->tabText(2), QStringLiteral("  Status  "));
    EXPECT_EQ(tabs->tabText(3), QStringLiteral("  Logs  "));
    EXPECT_EQ(tabs->tabText(4), QStringLiteral("  Histórico  "));
    EXPECT_EQ(tabs->widget(0), window->tab_config());
    EXPECT_EQ(tabs->widget(1), window->tab_sign_file());
    EXPECT_EQ(tabs->widget(2), window->tab_status());
    EXPECT_EQ(tabs->widget(3), window->tab_logs());
    EXPECT_EQ(tabs->widget(4), window->tab_history());
    EXPECT_EQ(tabs->currentIndex(), 0);
    // Building the window registers exactly one log handler in the list it was given.
    EXPECT_EQ(handlers.size(), 1u);
}

// Measures real widgets, so a longer text, a wider font or a tighter layout shows up as a failure
// naming the text that no longer fits.
TEST_F(WindowTest, NoTextIsCutOffAtTheDefaultSize) {
    window->show();
    spin_events(30ms);
    // The layouts' minimum sizes must not have forced the window wider or taller.
    EXPECT_EQ(window->size(), QSize(520, 480));
    for (int index = 0; index < window->notebook()->count(); ++index) {
        // Widgets on a tab that is not current are not visible and may not be laid out yet, so
        // each tab is brought to the front before it is measured.
        window->notebook()->setCurrentIndex(index);
        spin_events(30ms);
        QWidget* tab = window->notebook()->widget(index);
        for (QWidget* widget : tab->findChildren<QWidget*>()) {
            // Hidden widgets have no place on screen that could cut off their text.
            if (!widget->isVisible()) {
                continue;
            }
            const auto* label = qobject_cast<QLabel*>(widget);
            if (label && label->wordWrap()) {
                // A wrapped text needs the height of its lines at the width it was given.
                EXPECT_GE(label->height(), label->heightForWidth(label->width()))
                    << label->text().toStdString();
                EXPECT_LE(label->mapTo(tab, QPoint(label->width(), 0)).x(), tab->width());
            }
            const bool has_text =
                (label && !label->wordWrap()) || qobject_cast<QAbstractButton*>(widget);
            if (!has_text) {
                continue;
            }
            const QString text =
                label ? label->text() : static_cast<QAbstractButton*>(widget)->text();
            // A widget narrower than its size hint would clip its text.
            EXPECT_GE(widget->width(), widget->sizeHint().width()) << text.toStdString();
            // Being wide enough is not sufficient: a button starting at x 420 and 120 wide ends at
            // 540, outside a tab 510 wide.
            const QPoint right_edge = widget->mapTo(tab, QPoint(widget->width(), 0));
            EXPECT_LE(right_edge.x(), tab->width()) << text.toStdString();
        }
    }
}

TEST_F(WindowTest, CloseButtonRunsTheHandlerInsteadOfClosing) {
    int calls = 0;
    window->set_on_window_close([&] { ++calls; });
    window->show();
    window->close();
    spin_events(20ms);
    EXPECT_EQ(calls, 1);
    // The QPointer would have become null if the close request had destroyed the window.
    EXPECT_TRUE(window);

    // An empty function clears the handler, which brings back closing for real. Destruction comes
    // through the event loop, so it has to be waited for.
    window->set_on_window_close({});
    window->close();
    EXPECT_TRUE(wait_until([&] { return window.isNull(); }, 2s))
        << "without a handler the window is destroyed";
}

TEST_F(WindowTest, TrayMenuOpensTheWindowAndQuits) {
    QSystemTrayIcon* seen = nullptr;
    int quits = 0;
    // The quit callback receives the icon itself; keeping the pointer lets the end of the test
    // confirm that it is the same one.
    QSystemTrayIcon* icon = create_tray(window, [&](QSystemTrayIcon* i) {
        seen = i;
        ++quits;
    });
    EXPECT_EQ(icon->objectName(), QStringLiteral("quorvel"));
    EXPECT_EQ(icon->toolTip(), QStringLiteral("quorvel — Agente de Assinatura Digital"));
    ASSERT_TRUE(icon->contextMenu());
    const QList<QAction*> actions = icon->contextMenu()->actions();
    ASSERT_EQ(actions.size(), 3);
    EXPECT_EQ(actions[0]->text(), QStringLiteral("Abrir quorvel"));
    EXPECT_TRUE(actions[1]->isSeparator());
    EXPECT_EQ(actions[2]->text(), QStringLiteral("Sair"));
    EXPECT_EQ(icon->contextMenu()->defaultAction(), actions[0]);

    window->hide();
    actions[0]->trigger();
    EXPECT_FALSE(window->isVisible()) << "the show is posted, not run in place";
    EXPECT_TRUE(wait_until([&] { return window->isVisible(); }, 2s));

    window->hide();
    // Stands in for a click on the icon, which a test cannot make in the system's tray.
    emit icon->activated(QSystemTrayIcon::Trigger);
    EXPECT_TRUE(wait_until([&] { return window->isVisible(); }, 2s));

    actions[2]->trigger();
    EXPECT_EQ(quits, 1);
    EXPECT_EQ(seen, icon);
}

TEST_F(WindowTest, TrayTooltipSaysWhenTheServiceIsStopped) {
    ServiceStatus status;
    QSystemTrayIcon* icon = create_tray(
        window, [](QSystemTrayIcon*) {}, &status);
    EXPECT_EQ(icon->toolTip(), QStringLiteral("quorvel — Agente de Assinatura Digital"));

    status.set_listening(65432);
    EXPECT_EQ(tray_tooltip(status.snapshot()),
              QStringLiteral("quorvel — Agente de Assinatura Digital"));

    // The text is checked at once from a snapshot, then on the icon, which may lag by one refresh.
    // Waiting for two periods covers a change that lands just after a tick.
    status.set_stopped("porta 65432 em uso por outro programa");
    EXPECT_EQ(tray_tooltip(status.snapshot()),
              QStringLiteral("quorvel — Agente de Assinatura Digital\n"
                             "● Parado (porta 65432 em uso por outro programa)"));
    // The icon follows by itself, at the Status tab's pace.
    EXPECT_TRUE(
        wait_until([&] { return icon->toolTip().contains(QStringLiteral("porta 65432 em uso")); },
                   std::chrono::milliseconds(StatusTab::REFRESH_MS * 2)));
}

TEST(PlainTextTest, MessagesAndLabelsShowMarkupAsTyped) {
    const QString markup = QStringLiteral("<b>x</b><img src=file:///etc/hosts>");
    // The real message boxes, read while they are open and then closed.
    QtDialogs dialogs;
    using Show = void (QtDialogs::*)(QWidget*, const QString&, const QString&);
    // The cast picks the member function with exactly this signature, so the same body can run all
    // three kinds of box.
    for (Show show :
         {static_cast<Show>(&QtDialogs::information), static_cast<Show>(&QtDialogs::warning),
          static_cast<Show>(&QtDialogs::error)}) {
        // Stays empty if no message box was found open, which the assertion below tells apart from
        // a wrong format.
        std::optional<Qt::TextFormat> format;
        QString shown;
        // The call that opens the box blocks until it is closed, so the reader is queued
        // beforehand and runs in the box's own event loop. Its accept() is what lets the call
        // return.
        QTimer::singleShot(0, [&] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                format = box->textFormat();
                shown = box->text();
                box->accept();
            }
        });
        (dialogs.*show)(nullptr, QStringLiteral("quorvel"), QStringLiteral("Arquivo: ") + markup);
        ASSERT_TRUE(format.has_value());
        // Under Qt's AutoText the markup would be drawn as rich text while text() still returned
        // the same string, so the format needs a check of its own.
        EXPECT_EQ(*format, Qt::PlainText);
        EXPECT_EQ(shown, QStringLiteral("Arquivo: ") + markup);
    }

    QWidget parent;
    QLabel* label = left_label(markup, &parent);
    EXPECT_EQ(label->textFormat(), Qt::PlainText);
}

TEST(RuntimeDirsTest, BesideTheExecutableInTheBuildTreeElseUnderTheInstallPrefix) {
    TempDir dir;
    const fs::path build = dir / "build" / "src" / "app";
    // The assets folder beside the executable is what marks a build tree; `bin` below gets none
    // and so counts as installed.
    fs::create_directories(build / "assets");
    const fs::path bin = dir / "usr" / "bin";
    fs::create_directories(bin);
    // An installed tree has no assets folder beside the executable, whatever is under the prefix.
    fs::create_directories(dir / "usr" / "share" / "quorvel" / "assets");

    const RuntimeDirs from_build = runtime_dirs(build);
    EXPECT_EQ(from_build.assets, build / "assets");
    EXPECT_EQ(from_build.driver_data, build);
    const RuntimeDirs installed = runtime_dirs(bin);
    EXPECT_EQ(installed.assets, dir / "usr" / "share" / "quorvel" / "assets");
    // This folder was never created: the path is derived from the prefix, `usr/bin` giving
    // `usr/lib/quorvel`, without asking whether it exists.
    EXPECT_EQ(installed.driver_data, dir / "usr" / "lib" / "quorvel");
}

TEST_F(WindowTest, IconComesFromTheAssetsBesideTheExecutable) {
    // Applies the build-tree rule to the running test program, so the assets and driver folders
    // must lie beside the test executable.
    const fs::path beside = fs::path(QCoreApplication::applicationDirPath().toStdString());
    EXPECT_EQ(get_assets_dir(), beside / "assets");
    EXPECT_EQ(get_driver_data_dir(), beside);
    EXPECT_TRUE(fs::is_directory(beside / "drivers" / "linux"));
    EXPECT_FALSE(window->windowIcon().isNull());
}

TEST(TrayImageTest, SixtyFourSquareStretchedOrGreenWhenMissing) {
    TempDir dir;
    const QColor green(34, 139, 34, 255);
    auto all_pixels = [](const QImage& image, const QColor& colour) {
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                if (image.pixelColor(x, y) != colour) {
                    return false;
                }
            }
        }
        return true;
    };

    const QImage missing = load_tray_image(dir / "icon.png");
    // The size comes first because `all_pixels` is also true of an image without pixels.
    EXPECT_EQ(missing.size(), QSize(64, 64));
    EXPECT_TRUE(all_pixels(missing, green));

    // A 256 × 128 picture: left half blue, right half red; squeezed, the halves stay halves.
    QImage wide(256, 128, QImage::Format_RGBA8888);
    wide.fill(Qt::blue);
    for (int y = 0; y < 128; ++y) {
        for (int x = 128; x < 256; ++x) {
            wide.setPixelColor(x, y, Qt::red);
        }
    }
    // If saving failed, the loader would return the green fallback and the colour checks would
    // fail for a misleading reason.
    ASSERT_TRUE(wide.save(QString::fromStdString((dir / "wide.png").string())));
    const QImage squeezed = load_tray_image(dir / "wide.png");
    EXPECT_EQ(squeezed.size(), QSize(64, 64));
    // Stretched, x 5 comes from column 20 (blue) and x 58 from column 232 (red). Had the
    // proportions been kept, the picture would be 64 by 32, and centred it would leave rows 60 and
    // 3 empty.
    EXPECT_EQ(squeezed.pixelColor(5, 60), QColor(Qt::blue));
    EXPECT_EQ(squeezed.pixelColor(58, 3), QColor(Qt::red));

    // A file that exists but cannot be decoded must give the same green square as a missing one.
    write_file(dir / "broken.png", as_bytes("not a picture"));
    EXPECT_TRUE(all_pixels(load_tray_image(dir / "broken.png"), green));
}

}  // namespace
}  // namespace quorvel::test
