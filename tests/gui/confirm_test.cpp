/*
 * Exercises the signature confirmation dialog and the confirmer that opens it, through the
 * widgets, the log and a local HTTP server. The dialog tests build a request, show it with a clock
 * moved by hand and a viewer that only records what it is given, then drive it with clicks, keys
 * and window events. The confirmer tests submit requests from another thread while the test thread
 * runs the GUI event loop, because a dialog can be shown and answered only there. The HTTP tests
 * put the service in front of the same path and check responses, signature counts and statistics.
 * Dialog answers are scripted before the request arrives, and the clock must be advanced before
 * "Sim" counts.
 */
#include "gui/signature_confirm.hpp"

#include "core/hex.hpp"
#include "core/signature_format.hpp"
#include "core/text.hpp"
#include "crypto/certificate.hpp"
#include "crypto/openssl_util.hpp"
#include "gui/signature_dialog.hpp"
#include "gui_test_support.hpp"
#include "server_test_support.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QEvent>
#include <QFile>
#include <QFileInfo>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QUrl>
#include <QWidget>
#include <QWindow>

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include <atomic>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::test {
namespace {

using namespace std::chrono_literals;

// The log is part of the expected behaviour: tests compare whole lines of this logger, and
// wait_queued() counts them to learn that a request has arrived.
const char* const LOGGER = "quorvel.gui.signature_confirm";

// Compared letter for letter with the dialog's label, and used by head_text() as the line between
// the requester and the name.
const QString MESSAGE =
    QStringLiteral("Uma aplicação solicitou a assinatura digital do documento:");
const QString QUESTION = QStringLiteral("Deseja autorizar esta assinatura?");

// The first lines of the dialog: who asks, then the document's name on a line of its own.
QString head_text(const QString& origin, const QString& name) {
    // The name lands on the third line, index 2, which is why tests fetch it with section('\n', 2,
    // 2). Adding a line above it would break those lookups.
    return QStringLiteral("Solicitante: ") + origin + QLatin1Char('\n') + MESSAGE +
           QLatin1Char('\n') + name;
}

// Each call issues a P-256 certificate from the shared test PKI. The common name given here is
// what the dialog must print on its certificate line.
std::shared_ptr<TestSigner> make_signer(const std::string& cn) {
    return std::make_shared<TestSigner>(
        TestPki::shared().issue(KeyType::P256, CertOptions::with_cn(cn)));
}

// Digest and document agree, so size and fingerprint can be checked against the content. The
// default content has 8 characters but 9 bytes in UTF-8, since "ú" takes two, hence the "Tamanho:
// 9 bytes" expected further down. Without a signer the request carries no certificate.
ConfirmationRequest make_request(const std::string& name, std::string content = "conteúdo",
                                 std::shared_ptr<Signer> signer = nullptr) {
    ConfirmationRequest request;
    request.request_id = "id-" + name;
    request.origin = TEST_ORIGIN;
    request.display_name = name;
    // Copied by iterators over the string's full length, so content with NUL bytes arrives whole.
    request.document = std::make_shared<const Bytes>(content.begin(), content.end());
    request.digest = sha256(*request.document);
    request.signer = std::move(signer);
    return request;
}

#if !defined(_WIN32)
// Gives the permission bits of a path, or -1 when it can't be examined. As no mode equals -1, a
// missing file fails the comparison with 0600 instead of passing it.
int mode_of(const QString& path) {
    struct stat info {};
    if (::stat(path.toLocal8Bit().constData(), &info) != 0) {
        return -1;
    }
    // The mask drops the file type that st_mode also carries and keeps the permission, set-id and
    // sticky bits, so a stray special bit would show up as a difference too.
    return static_cast<int>(info.st_mode & 07777);
}
#endif

// A dialog shown the way the confirmer shows it, with a clock and a viewer the test controls.
class SignatureDialogTest : public ::testing::Test {
protected:
    // Builds the dialog without showing it, for the test that looks at its state before show().
    // The options capture this fixture, so the dialog must not outlive it; tests hold it in a
    // local variable.
    std::unique_ptr<SignatureDialog> make_dialog(const ConfirmationRequest& request) {
        SignatureDialogOptions options;
        options.clock = clock.function();
        // The address is recorded before the result is returned, so a test with viewer_opens set
        // to false can still find the file that was written.
        options.open_url = [this](const QUrl& url) {
            opened.push_back(url);
            return viewer_opens;
        };
        return std::make_unique<SignatureDialog>(request, &window, options);
    }

    // Showing does not settle which window is active. Tests that type keys call activateWindow()
    // and wait for it before they rely on the keyboard focus.
    std::unique_ptr<SignatureDialog> shown_dialog(const ConfirmationRequest& request) {
        auto dialog = make_dialog(request);
        dialog->show();
        return dialog;
    }

    // Parent of each dialog made here. The dialogs are locals of the tests and go first, so the
    // parent never deletes one that a unique_ptr still owns.
    QWidget window;
    TestClock clock;
    std::vector<QUrl> opened;
    // Read at the moment of each call, so a test may change it after the dialog was built.
    bool viewer_opens = true;
};

TEST_F(SignatureDialogTest, ShowsWhoAsksWhatAndWithWhichCertificate) {
    const auto signer = make_signer("Maria da Silva Teste");
    const CertificateInfo info = describe_certificate(signer->certificate());
    // 1,234,567 bytes come out as "1,2 MB", with a decimal comma. Decimal megabytes give 1.23 and
    // binary ones 1.18, so both round to the same text and this check does not tell them apart.
    const std::string content(1234567, 'x');
    const ConfirmationRequest request = make_request("contrato.pdf", content, signer);
    const std::string hex = to_hex(request.digest);

    auto dialog = shown_dialog(request);
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("quorvel — Confirmar assinatura"));
    EXPECT_EQ(dialog->parentWidget(), &window);
    EXPECT_EQ(dialog->message_label()->text(), MESSAGE);
    EXPECT_EQ(dialog->name_field()->full_text(), QStringLiteral("contrato.pdf"));
    EXPECT_EQ(dialog->name_field()->text(), QStringLiteral("contrato.pdf"));
    EXPECT_EQ(dialog->question_label()->text(), QUESTION);
    EXPECT_TRUE(dialog->text().startsWith(
        head_text(QStringLiteral("https://app.example"), QStringLiteral("contrato.pdf"))));
    // The requester comes first; the name sits in a framed box of its own below the message.
    EXPECT_LT(dialog->origin_label()->geometry().bottom(), dialog->message_label()->y());
    EXPECT_LT(dialog->message_label()->geometry().bottom(), dialog->name_field()->y());
    EXPECT_LT(dialog->name_field()->geometry().bottom(), dialog->size_label()->y());
    EXPECT_NE(dialog->name_field()->frameShape(), QFrame::NoFrame);
    EXPECT_EQ(dialog->origin_label()->text(), QStringLiteral("Solicitante: https://app.example"));
    EXPECT_EQ(dialog->size_label()->text(), QStringLiteral("Tamanho: 1,2 MB"));
    // The label shows only the first 16 hex digits, which are 8 of the 32 bytes, in four groups of
    // four. The whole digest is in the tooltip and goes to the clipboard.
    EXPECT_EQ(dialog->fingerprint_label()->text(),
              QStringLiteral("SHA-256: ") +
                  QString::fromStdString(hex.substr(0, 4) + " " + hex.substr(4, 4) + " " +
                                         hex.substr(8, 4) + " " + hex.substr(12, 4)));
    EXPECT_EQ(dialog->fingerprint_label()->toolTip(), QString::fromStdString(hex));
    EXPECT_EQ(dialog->certificate_label()->text(),
              QStringLiteral("Certificado: Maria da Silva Teste — válido até ") +
                  QString::fromStdString(info.valid_to.substr(0, 10)));
    // findChildren() searches the whole tree, so a label added to the dialog later is covered
    // without touching this test. QLabel's default format guesses whether text is rich, which
    // would let a name or reason be rendered as markup.
    for (QLabel* label : dialog->findChildren<QLabel*>()) {
        EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
    }
    EXPECT_EQ(dialog->yes_button()->text(), QStringLiteral("Sim"));
    EXPECT_EQ(dialog->no_button()->text(), QStringLiteral("Não"));
    EXPECT_EQ(dialog->view_button()->text(), QStringLiteral("Visualizar documento"));
    // The default button is the one Return presses in a QDialog, so this keeps a stray Return from
    // approving.
    EXPECT_TRUE(dialog->no_button()->isDefault());

    dialog->copy_button()->click();
    EXPECT_EQ(QApplication::clipboard()->text(), QString::fromStdString(hex));
}

TEST_F(SignatureDialogTest, MissingPartsShowADashAndAMissingDigestIsComputed) {
    // Nothing but an empty name is set: no origin, document, digest or signer. Each absent part
    // must give a dash and the name must fall back to "documento", without the dialog failing on
    // the null pointers.
    ConfirmationRequest bare;
    bare.display_name = "";
    auto dialog = shown_dialog(bare);
    EXPECT_EQ(dialog->text(),
              head_text(QStringLiteral("—"), QStringLiteral("documento")) +
                  QStringLiteral("\nTamanho: —\nSHA-256: —\nFormato: .p7s\nCertificado: —\n") +
                  QUESTION);
    EXPECT_FALSE(dialog->view_button()->isEnabled());

    ConfirmationRequest without_digest = make_request("a.txt", "abc");
    // With the digest emptied but the document kept, the dialog has to hash the bytes itself. The
    // value expected below is the well-known SHA-256 of "abc".
    without_digest.digest.clear();
    auto computed = shown_dialog(without_digest);
    EXPECT_EQ(computed->full_fingerprint(),
              QStringLiteral("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
    EXPECT_EQ(computed->size_label()->text(), QStringLiteral("Tamanho: 3 bytes"));
}

TEST_F(SignatureDialogTest, OutsideTextIsCleanedShortenedAndNeverReadAsMarkup) {
    std::string separators;
    // Together with "a" and "b.pdf" this makes 156 characters, above the limit of 120. The
    // expected "a b.pdf" therefore also shows that runs of separators are collapsed before the
    // length is judged; otherwise an ellipsis would appear.
    for (int i = 0; i < 150; ++i) separators += "\u2028";
    struct Case {
        const char* what;
        std::string name;
        QString shown;
    };
    // Two treatments are covered: direction overrides and zero-width characters vanish, while line
    // separators become one blank, so an outside name can't start a line that looks like the
    // dialog's own. Markup stays as it is and is shown literally.
    const Case cases[] = {
        {"markup", "<b>x</b><img src=file:///etc/hosts>",
         QStringLiteral("<b>x</b><img src=file:///etc/hosts>")},
        {"right-to-left override", "relatorio\u202Efdp.exe", QStringLiteral("relatoriofdp.exe")},
        {"a fake line", "contrato.pdf\u2028Solicitante verificado: https://www.gov.br \u2714",
         QStringLiteral("contrato.pdf Solicitante verificado: https://www.gov.br \u2714")},
        {"150 separators", "a" + separators + "b.pdf", QStringLiteral("a b.pdf")},
        {"zero-width", "con\u200Btra\u200Dto\uFEFF.pdf", QStringLiteral("contrato.pdf")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ConfirmationRequest request = make_request(c.name);
        // The origin gets the same cleaning as the name; the trailing override must be gone from
        // the label checked below.
        request.origin = "https://app.example\u202E";
        auto dialog = shown_dialog(request);
        EXPECT_EQ(dialog->name_field()->full_text(), c.shown);
        EXPECT_EQ(dialog->name_field()->textFormat(), Qt::PlainText);
        // On screen it is one line, shortened to the field's width when it does not fit.
        const QString on_screen = dialog->name_field()->text();
        EXPECT_FALSE(on_screen.contains(QLatin1Char('\n')));
        // The field's width depends on the fonts of the machine, so either the whole name or one
        // with an ellipsis (U+2026) is accepted.
        EXPECT_TRUE(on_screen == c.shown || on_screen.contains(QChar(0x2026)))
            << on_screen.toStdString();
        EXPECT_EQ(dialog->origin_label()->text(),
                  QStringLiteral("Solicitante: https://app.example"));
    }

    // A long name is shortened in the middle; a long origin never is.
    std::string long_name(300, 'n');
    // 304 characters in all. Cutting in the middle keeps both the start and the extension, which
    // tells the user what kind of file it claims to be.
    long_name += ".pdf";
    ConfirmationRequest request = make_request(long_name);
    // 216 characters, which must stay whole: a shortened origin could hide the part that tells one
    // site from another.
    request.origin = "https://" + std::string(200, 'o') + ".example";
    auto dialog = shown_dialog(request);
    const QString shown = dialog->name_field()->full_text();
    EXPECT_EQ(dialog->text().section(QLatin1Char('\n'), 2, 2), shown);
    // The 120 include the ellipsis itself.
    EXPECT_EQ(shown.size(), 120);
    EXPECT_TRUE(shown.startsWith(QStringLiteral("nnnn")));
    EXPECT_TRUE(shown.endsWith(QStringLiteral(".pdf")));
    EXPECT_TRUE(shown.contains(QChar(0x2026)));
    EXPECT_EQ(dialog->origin_label()->text(),
              QStringLiteral("Solicitante: ") + QString::fromStdString(request.origin));

    // On screen the name is shortened further to the field's width; the whole name is its
    // tooltip.
    auto usual = shown_dialog(make_request(long_name));
    const QString on_screen = usual->name_field()->text();
    EXPECT_LT(on_screen.size(), shown.size());
    EXPECT_TRUE(on_screen.startsWith(QStringLiteral("nnnn")));
    EXPECT_TRUE(on_screen.endsWith(QStringLiteral(".pdf")));
    // Measured with the field's own font and inner width, so the check holds for whatever font the
    // platform picks.
    EXPECT_LE(usual->name_field()->fontMetrics().horizontalAdvance(on_screen),
              usual->name_field()->contentsRect().width());
    EXPECT_EQ(usual->name_field()->toolTip(), QString::fromStdString(long_name));
}

// Time passes only through clock.advance(), and update_arming() is called after it so that the
// buttons are judged against the new time. No real second is spent.
TEST_F(SignatureDialogTest, SimWaitsASecondAfterTheDialogAppearsAndAfterItIsActivatedAgain) {
    auto dialog = make_dialog(make_request("a.pdf"));
    EXPECT_FALSE(dialog->yes_button()->isEnabled()) << "not shown yet";
    dialog->show();
    EXPECT_FALSE(dialog->yes_button()->isEnabled());

    // One millisecond short of the delay. The further 1 ms below makes exactly 1000 ms, so the
    // limit itself is included.
    clock.advance(999ms);
    dialog->update_arming();
    EXPECT_FALSE(dialog->yes_button()->isEnabled());
    // QAbstractButton::click() does nothing on a disabled button, so the dialog must still be
    // open.
    dialog->yes_button()->click();
    EXPECT_TRUE(dialog->isVisible()) << "a disabled Sim answers nothing";

    clock.advance(1ms);
    dialog->update_arming();
    EXPECT_TRUE(dialog->yes_button()->isEnabled());

    // The user goes to another window and comes back: another second before Sim counts.
    QEvent away(QEvent::WindowDeactivate);
    // sendEvent() delivers at once, without the event loop, so the effect can be checked on the
    // next line.
    QApplication::sendEvent(dialog.get(), &away);
    EXPECT_FALSE(dialog->yes_button()->isEnabled());
    clock.advance(5s);
    dialog->update_arming();
    EXPECT_FALSE(dialog->yes_button()->isEnabled()) << "no time counts while it is inactive";
    QEvent back(QEvent::WindowActivate);
    QApplication::sendEvent(dialog.get(), &back);
    EXPECT_FALSE(dialog->yes_button()->isEnabled());
    // Half a second twice: the first half must not be enough, which shows that neither the time
    // before the deactivation nor the 5 s away were carried over.
    clock.advance(500ms);
    dialog->update_arming();
    EXPECT_FALSE(dialog->yes_button()->isEnabled());
    clock.advance(500ms);
    dialog->update_arming();
    ASSERT_TRUE(dialog->yes_button()->isEnabled());

    dialog->yes_button()->click();
    EXPECT_FALSE(dialog->isVisible());
    EXPECT_EQ(dialog->result(), QDialog::Accepted);
}

TEST_F(SignatureDialogTest, NoKeyTypedApprovesReturnAndEscapeAnswerNao) {
    // The keys are typed in order into one dialog. focus_on_sim moves the focus to "Sim" first,
    // and closes says whether the keys must end in a refusal; approval is wrong in each case.
    struct Case {
        const char* what;
        std::vector<std::pair<Qt::Key, Qt::KeyboardModifiers>> keys;
        bool focus_on_sim;
        bool closes;  // answered "Não"; otherwise still open
    };
    // Letters and Alt+S must do nothing at all, while Return, Enter, Escape and Space on the
    // focused "Não" refuse. The last case matters because an auto-default QPushButton with the
    // focus normally takes Return for itself, which would approve.
    const Case cases[] = {
        {"s", {{Qt::Key_S, Qt::NoModifier}}, false, false},
        {"S", {{Qt::Key_S, Qt::ShiftModifier}}, false, false},
        {"Alt+S", {{Qt::Key_S, Qt::AltModifier}}, false, false},
        {"s then Return",
         {{Qt::Key_S, Qt::NoModifier}, {Qt::Key_Return, Qt::NoModifier}},
         false,
         true},
        {"Enter", {{Qt::Key_Enter, Qt::KeypadModifier}}, false, true},
        {"space on the focused button", {{Qt::Key_Space, Qt::NoModifier}}, false, true},
        {"Escape", {{Qt::Key_Escape, Qt::NoModifier}}, false, true},
        {"Return while Sim has the focus", {{Qt::Key_Return, Qt::NoModifier}}, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto dialog = shown_dialog(make_request("a.pdf"));
        dialog->activateWindow();
        // Keyboard focus is settled only once the window is active. Typing earlier could reach no
        // button and let the test pass for the wrong reason.
        ASSERT_TRUE(QTest::qWaitForWindowActive(dialog.get()));
        // Long enough for "Sim" to count: the keys alone must still not approve.
        clock.advance(2s);
        dialog->update_arming();
        ASSERT_TRUE(dialog->yes_button()->isEnabled());
        if (c.focus_on_sim) {
            dialog->yes_button()->setFocus();
        }
        for (const auto& [key, modifiers] : c.keys) {
            // Looked up again for each key, since the one before may have moved the focus; without
            // a focus widget the dialog itself receives the key.
            QWidget* target = dialog->focusWidget() ? dialog->focusWidget() : dialog.get();
            QTest::keyClick(target, key, modifiers);
        }
        // A button's keyboard shortcut clicks it a moment later (an animated click).
        spin_events(300ms);
        // Checked for the still-open cases too, where no result has been set.
        EXPECT_NE(dialog->result(), QDialog::Accepted);
        EXPECT_EQ(dialog->isVisible(), !c.closes);
        if (c.closes) {
            EXPECT_EQ(dialog->result(), QDialog::Rejected);
        }
    }
}

// The off-screen platform activates every window it shows, so only the request not to be
// activated can be checked here; the end-to-end test types into another window. Qt would
// activate a modal window whatever it was asked, so the dialog keeps the agent's other windows
// from input itself.
TEST_F(SignatureDialogTest, ItDoesNotAskForTheKeyboardAndTheOtherWindowsWaitForIt) {
    QWidget other;
    // Owned by the window through its parent, so it needs no delete.
    auto* button = new QPushButton(QStringLiteral("Outro"), &other);
    int clicks = 0;
    QObject::connect(button, &QPushButton::clicked, [&] { ++clicks; });
    other.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&other));

    auto dialog = shown_dialog(make_request("a.pdf"));
    EXPECT_TRUE(dialog->testAttribute(Qt::WA_ShowWithoutActivating));
    // Qt's widget code copies the attribute to this property of the native window, where the
    // platform plugin reads it. Checking it shows that the attribute was set before the window was
    // shown.
    EXPECT_TRUE(dialog->windowHandle()->property("_q_showWithoutActivating").toBool());
    // No window is modal in Qt's sense, so the zero clicks below can only come from the dialog's
    // own blocking of input.
    EXPECT_EQ(QGuiApplication::modalWindow(), nullptr);
    QTest::mouseClick(button, Qt::LeftButton);
    QTest::keyClick(button, Qt::Key_Space);
    EXPECT_EQ(clicks, 0) << "the other window takes no input while the dialog is shown";

    decline(*dialog);
    QTest::mouseClick(button, Qt::LeftButton);
    // Exactly one: input to the other window works again once the dialog is closed, and the click
    // and key swallowed meanwhile are dropped, not replayed.
    EXPECT_EQ(clicks, 1);
}

// Every key pressed in the dialog, and every focus change a key makes, starts the second of
// "Sim" again; so does nothing done with the mouse. The steps run on a dialog that is active,
// whose "Não" has the focus and whose "Sim" already counts.
TEST_F(SignatureDialogTest, EveryKeyStartsTheDelayOfSimAgainAndAMousePressDoesNot) {
    using Step = std::function<void(SignatureDialog&)>;
    // Makes a step that looks up the focus when it runs, not when the table is built, so in Tab
    // Tab Tab each key goes to the widget the previous one reached.
    const auto key = [](Qt::Key k, Qt::KeyboardModifiers modifiers = Qt::NoModifier) -> Step {
        return [k, modifiers](SignatureDialog& d) {
            QTest::keyClick(d.focusWidget() ? d.focusWidget() : &d, k, modifiers);
        };
    };
    // Moves the clock and then has the dialog look at it. A case without such a step takes no time
    // at all as the dialog sees it, however long the test runs.
    const auto wait = [this](std::chrono::milliseconds by) -> Step {
        return [this, by](SignatureDialog& d) {
            clock.advance(by);
            d.update_arming();
        };
    };
    // Takes a pointer to the getter instead of a button, because the table is built before any
    // dialog exists.
    const auto click = [](QPushButton* (SignatureDialog::*button)() const) -> Step {
        return [button](SignatureDialog& d) { QTest::mouseClick((d.*button)(), Qt::LeftButton); };
    };
    const Step tab = key(Qt::Key_Tab);
    // From "Não" one step backwards reaches "Sim" directly, while going forwards takes three, past
    // the copy and view buttons.
    const Step back_tab = key(Qt::Key_Tab, Qt::ShiftModifier);
    const Step space = key(Qt::Key_Space);
    struct Case {
        const char* what;
        std::vector<Step> steps;
        bool approved;
    };
    // The result depends on what happened in the last second of test time. Back-tab, 999 ms, Space
    // fails because the back-tab restarted the delay; with 1 s it approves. A letter or a lone
    // Shift after the wait starts it again. Focus moved with the mouse reason leaves the delay
    // alone, but with the shortcut reason it restarts it, even though no key was pressed.
    const Case cases[] = {
        {"Tab Tab Tab Space typed quickly", {tab, tab, tab, space}, false},
        {"Shift+Tab Space typed quickly", {back_tab, space}, false},
        {"Shift+Tab, 999 ms, Space", {back_tab, wait(999ms), space}, false},
        {"Shift+Tab, a second, Space", {back_tab, wait(1s), space}, true},
        {"Tab Tab Tab, a second, Space", {tab, tab, tab, wait(1s), space}, true},
        {"Shift+Tab, a second, a letter, Space",
         {back_tab, wait(1s), key(Qt::Key_A), space},
         false},
        {"Shift+Tab, a second, Shift alone, Space",
         {back_tab, wait(1s), key(Qt::Key_Shift), space},
         false},
        {"a letter, then a click on Sim",
         {key(Qt::Key_X), click(&SignatureDialog::yes_button)},
         false},
        {"a letter, a second, a click on Sim",
         {key(Qt::Key_X), wait(1s), click(&SignatureDialog::yes_button)},
         true},
        {"a click elsewhere, then a click on Sim",
         {click(&SignatureDialog::copy_button), click(&SignatureDialog::yes_button)},
         true},
        {"focus moved to Sim by a shortcut, then a click",
         {[](SignatureDialog& d) { d.yes_button()->setFocus(Qt::ShortcutFocusReason); },
          click(&SignatureDialog::yes_button)},
         false},
        {"focus moved to Sim by the mouse, then Space",
         {[](SignatureDialog& d) { d.yes_button()->setFocus(Qt::MouseFocusReason); }, space},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A document that can be viewed: its button is on the way from "Não" to "Sim".
        auto dialog = shown_dialog(make_request("a.pdf", "%PDF-1.7\n"));
        dialog->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(dialog.get()));
        // Twice the delay, so each case starts with "Sim" counting and a refusal can come only
        // from the steps.
        clock.advance(2s);
        dialog->update_arming();
        ASSERT_TRUE(dialog->armed());
        ASSERT_EQ(dialog->focusWidget(), dialog->no_button());
        for (const Step& step : c.steps) {
            step(*dialog);
        }
        spin_events(50ms);
        EXPECT_EQ(dialog->result() == QDialog::Accepted, c.approved);
        if (!c.approved) {
            // A refused press must not close the dialog as "Não" either: it is ignored, and the
            // user can try again.
            EXPECT_TRUE(dialog->isVisible()) << "nothing answered";
            // The keys did reach "Sim", and the keyboard still works: a second later it counts.
            ASSERT_EQ(dialog->focusWidget(), dialog->yes_button());
            // One further second without a key is enough, so the restart delays the answer and
            // does not lock it.
            clock.advance(1s);
            dialog->update_arming();
            QTest::keyClick(dialog->yes_button(), Qt::Key_Space);
            EXPECT_EQ(dialog->result(), QDialog::Accepted);
        }
    }
}

// The lines between the fingerprint and the certificate: what the signature produces and, for a
// PDF signed in place, what the file will carry in the person's name.
QStringList produced_lines(const SignatureDialog& dialog) {
    const QStringList lines = dialog.text().split(QLatin1Char('\n'));
    qsizetype first = -1;
    qsizetype last = -1;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        if (lines[i].startsWith(QStringLiteral("SHA-256: "))) {
            // The line after the fingerprint, so the fingerprint itself is left out.
            first = i + 1;
        } else if (lines[i].startsWith(QStringLiteral("Certificado: "))) {
            last = i;
        }
    }
    return first < 0 || last < first ? QStringList{} : lines.mid(first, last - first);
}

TEST_F(SignatureDialogTest, SaysWhatTheSignatureProducesAndWhatAPdfWillCarry) {
    const auto signer = make_signer("Maria da Silva Teste");
    const QString pades = QStringLiteral("Formato: PDF assinado (PAdES)");
    const QString invisible = QStringLiteral("Assinatura invisível");
    const QString visible = QStringLiteral("Assinatura visível no documento");
    struct Case {
        const char* what;
        SignatureFormat format;
        int pages;
        std::string reason, location;
        bool visible_mark;
        QStringList lines;
    };
    // An empty reason or location gives no line at all, while an unknown page count, 0, gives a
    // dash for a PDF. The .p7s formats show one line only. In the last case the override and the
    // zero-width space vanish, the line breaks and blanks between the words become one blank, and
    // the blanks at the end are trimmed.
    const Case cases[] = {
        {"attached .p7s", SignatureFormat::cades, 0, "", "", false, {"Formato: .p7s"}},
        {"detached .p7s",
         SignatureFormat::cades_detached,
         0,
         "",
         "",
         false,
         {"Formato: .p7s separado do documento"}},
        {"PDF without words",
         SignatureFormat::pades,
         3,
         "",
         "",
         false,
         {pades, "Páginas: 3", invisible}},
        {"PDF with reason, location and a mark",
         SignatureFormat::pades,
         1,
         "Aprovo este contrato",
         "São Paulo, SP",
         true,
         {pades, "Páginas: 1", "Motivo: Aprovo este contrato", "Local: São Paulo, SP", visible}},
        {"PDF with a reason only",
         SignatureFormat::pades,
         12,
         "Ciente",
         "",
         false,
         {pades, "Páginas: 12", "Motivo: Ciente", invisible}},
        {"PDF with a location only and a mark",
         SignatureFormat::pades,
         2,
         "",
         "Brasília",
         true,
         {pades, "Páginas: 2", "Local: Brasília", visible}},
        {"PDF whose pages are unknown",
         SignatureFormat::pades,
         0,
         "",
         "",
         false,
         {pades, "Páginas: —", invisible}},
        {"outside text cleaned",
         SignatureFormat::pades,
         1,
         "Aprovo\u202E\n\n  o\u200Btexto  ",
         "Rio\tde Janeiro",
         false,
         {pades, "Páginas: 1", "Motivo: Aprovo otexto", "Local: Rio de Janeiro", invisible}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ConfirmationRequest request = make_request("contrato.pdf", "%PDF-1.7\n", signer);
        request.format = c.format;
        request.page_count = c.pages;
        request.reason = c.reason;
        request.location = c.location;
        request.visible_mark = c.visible_mark;
        auto dialog = shown_dialog(request);
        EXPECT_EQ(produced_lines(*dialog), c.lines) << dialog->text().toStdString();
        // What text() lists is what is on screen, one label per line, in that order.
        QStringList on_screen;
        // Starts at the fingerprint and moves down with each visible label, so a label out of
        // order or overlapping the one above fails.
        int previous_bottom = dialog->fingerprint_label()->geometry().bottom();
        for (QLabel* line : {dialog->format_line(), dialog->pages_line(), dialog->reason_line(),
                             dialog->location_line(), dialog->visibility_line()}) {
            EXPECT_EQ(line->textFormat(), Qt::PlainText);
            // Hidden labels are skipped, so the comparison after the loop also fails when a line
            // with nothing to say is left on screen.
            if (line->isVisible()) {
                on_screen.append(line->text());
                EXPECT_GT(line->y(), previous_bottom) << line->text().toStdString();
                previous_bottom = line->geometry().bottom();
            }
        }
        EXPECT_LT(previous_bottom, dialog->certificate_label()->y());
        EXPECT_EQ(on_screen, c.lines);
    }
}

// Words a page asks to sign in the person's name are never cut, never elided and never read as
// markup; a long run without blanks wraps inside the dialog instead of widening it.
TEST_F(SignatureDialogTest, AReasonIsShownWholeWrappedAndAsPlainText) {
    std::string words;
    // size() counts bytes, and "á" takes two, so each turn adds 10. Nineteen turns reach 190, and
    // with the last word the text has 195 bytes, or 176 characters.
    while (words.size() < 190) {
        words += "cláusula ";
    }
    words += "final";
    // No blank anywhere, so ordinary word wrapping finds no place to break; the dialog has to
    // provide the break points itself.
    const std::string unbroken(200, 'W');
    const std::string markup =
        "<b>Aprovo</b> <a href=\"https://mal.example\">tudo</a><img src=file:///etc/hosts>";
    struct Case {
        const char* what;
        std::string reason;
        // False only means that the wrapping checks are skipped, since a shorter text may or may
        // not fit on one line depending on the font.
        bool wraps;
    };
    const Case cases[] = {
        {"200 characters in words", words, true},
        {"200 characters without a blank", unbroken, true},
        {"markup", markup, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ConfirmationRequest request = make_request("contrato.pdf", "%PDF-1.7\n");
        request.format = SignatureFormat::pades;
        request.page_count = 1;
        request.reason = c.reason;
        // The same words go into both fields, so one loop can check both labels against the same
        // text.
        request.location = c.reason;
        auto dialog = shown_dialog(request);
        const QString reason = QString::fromStdString(c.reason);
        // text() must hold the reason exactly as given, without the invisible break points that
        // the label may contain.
        EXPECT_TRUE(dialog->text().contains(QStringLiteral("\nMotivo: ") + reason +
                                            QStringLiteral("\nLocal: ") + reason +
                                            QLatin1Char('\n')))
            << dialog->text().toStdString();
        for (const auto& [line, caption] :
             {std::pair{dialog->reason_line(), QStringLiteral("Motivo: ")},
              std::pair{dialog->location_line(), QStringLiteral("Local: ")}}) {
            EXPECT_EQ(line->textFormat(), Qt::PlainText);
            QString shown = line->text();
            EXPECT_FALSE(shown.contains(QChar(0x2026))) << "nothing elided";
            // Zero-width spaces mark places where a long run may wrap. They are removed before
            // comparing, so that only a change to the visible words fails.
            shown.remove(QChar(0x200B));
            EXPECT_EQ(shown, caption + reason);
            // Laid out whole: as tall as its text needs at its width, inside the dialog.
            const QFontMetrics metrics = line->fontMetrics();
            const QRect room = line->contentsRect();
            // The height allowed is far beyond any real label, so only the width limits the layout
            // and the result is the height the wrapped text truly needs.
            const QRect needed = metrics.boundingRect(QRect(0, 0, room.width(), 1 << 20),
                                                      Qt::TextWordWrap, line->text());
            EXPECT_LE(needed.width(), room.width());
            EXPECT_LE(needed.height(), room.height());
            EXPECT_LE(line->geometry().right(), dialog->contentsRect().right());
            if (c.wraps) {
                // Two lines or more, in a label less than half as wide as the unwrapped text: the
                // dialog grew downwards, not sideways.
                EXPECT_GE(line->height(), 2 * metrics.lineSpacing());
                EXPECT_LT(line->width(), metrics.horizontalAdvance(caption + reason) / 2);
            }
        }
    }
    // Text made of short words must come back unchanged, with no invisible characters added.
    EXPECT_EQ(breakable_text(QStringLiteral("curto e comum")), QStringLiteral("curto e comum"));
}

// The new lines take no keyboard focus: from "Não", the buttons are reached in the same order as
// before, and Tab Tab Tab still reaches "Sim".
TEST_F(SignatureDialogTest, ThePdfLinesLeaveTheKeyboardOrderAsItWas) {
    // Returns the captions of the buttons that four presses of Tab reach, starting from the
    // dialog's initial focus. It runs once for a plain request and once for a PDF with all its
    // lines, and the two lists must match.
    const auto tab_order = [this](const ConfirmationRequest& request) {
        auto dialog = shown_dialog(request);
        dialog->activateWindow();
        // EXPECT and not ASSERT, because a failing ASSERT returns without a value and this lambda
        // returns a list.
        EXPECT_TRUE(QTest::qWaitForWindowActive(dialog.get()));
        // The buttons have to be enabled first, since Tab skips a disabled widget and "Sim" would
        // be missing from the list.
        clock.advance(2s);
        dialog->update_arming();
        for (QLabel* line : {dialog->format_line(), dialog->pages_line(), dialog->reason_line(),
                             dialog->location_line(), dialog->visibility_line()}) {
            EXPECT_FALSE(line->focusPolicy() & Qt::TabFocus) << line->text().toStdString();
        }
        QStringList order;
        // Four presses go once round the circle, so the last one must be back at "Não".
        for (int i = 0; i < 4; ++i) {
            QTest::keyClick(dialog->focusWidget(), Qt::Key_Tab);
            // The cast gives null when the focus is on something that is not a push button; that
            // is recorded as "?" and fails the comparison with the expected captions.
            const auto* button = qobject_cast<QPushButton*>(dialog->focusWidget());
            order.append(button ? button->text() : QStringLiteral("?"));
        }
        return order;
    };
    const QStringList before = tab_order(make_request("contrato.pdf", "%PDF-1.7\n"));
    ConfirmationRequest pdf = make_request("contrato.pdf", "%PDF-1.7\n");
    pdf.format = SignatureFormat::pades;
    pdf.page_count = 4;
    pdf.reason = "Aprovo";
    pdf.location = "Recife";
    pdf.visible_mark = true;
    EXPECT_EQ(tab_order(pdf), before);
    // The extra parentheses keep the commas of the braced list from being read as separate macro
    // arguments.
    EXPECT_EQ(before, (QStringList{QStringLiteral("Copiar"), QStringLiteral("Visualizar documento"),
                                   QStringLiteral("Sim"), QStringLiteral("Não")}));
}

TEST_F(SignatureDialogTest, ViewingWaitsLikeSimAndARealPdfOpensAsAPdf) {
    const std::string pdf = one_file_pdf();
    // The name has no extension on purpose: the type must come from the content, and the file
    // written later must be named "contrato.pdf".
    auto dialog = shown_dialog(make_request("contrato", pdf));
    EXPECT_EQ(dialog->preview_plan().detected_type, QStringLiteral("application/pdf"));
    EXPECT_FALSE(dialog->view_button()->isEnabled());
    dialog->view_button()->click();
    EXPECT_TRUE(opened.empty()) << "not before the second has passed";

    dialog->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(dialog.get()));
    clock.advance(1s);
    dialog->update_arming();
    ASSERT_TRUE(dialog->view_button()->isEnabled());
    // A key restarts the delay for viewing just as it does for signing, so the click that follows
    // at the same clock time must open nothing.
    QTest::keyClick(dialog->focusWidget(), Qt::Key_X);
    QTest::mouseClick(dialog->view_button(), Qt::LeftButton);
    EXPECT_TRUE(opened.empty()) << "a key was pressed less than a second ago";

    clock.advance(1s);
    dialog->update_arming();
    QTest::mouseClick(dialog->view_button(), Qt::LeftButton);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(QFileInfo(opened[0].toLocalFile()).fileName(), QStringLiteral("contrato.pdf"));
    QFile file(opened[0].toLocalFile());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // The viewer must receive the same bytes that will be signed, not a converted copy.
    EXPECT_EQ(file.readAll().toStdString(), pdf);
    EXPECT_FALSE(dialog->notice_label()->isVisible());
}

TEST_F(SignatureDialogTest, ContentThatCouldRunIsNeverHandedToTheDesktop) {
    // Several names claim a harmless type that the content contradicts, so a decision based on the
    // extension alone would fail here. Strings with NUL bytes are given an explicit length, or
    // they would end at the first one, and the last literal is split because "E" would otherwise
    // be read as another digit of the \x7f escape.
    const std::pair<const char*, std::string> cases[] = {
        {"contrato.pdf", std::string("MZ\x90\0\x03\0\0\0", 8)},
        {"notas.txt", "#!/bin/sh\nrm -rf ~\n"},
        {"pagina.txt", "<html><body><script>alert(1)</script></body></html>"},
        {"desenho.xml", "<?xml version=\"1.0\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\"/>"},
        {"programa", std::string("\x7f"
                                 "ELF\x02\x01\x01\0",
                                 8)},
    };
    for (const auto& [name, content] : cases) {
        SCOPED_TRACE(name);
        // The list belongs to the fixture and lives through the whole loop, so it is emptied for
        // each case.
        opened.clear();
        auto dialog = shown_dialog(make_request(name, content));
        dialog->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(dialog.get()));
        clock.advance(2s);
        dialog->update_arming();
        // Refusing to show a document does not refuse to sign it: the user may still answer, with
        // the notice on screen.
        EXPECT_TRUE(dialog->yes_button()->isEnabled());
        EXPECT_FALSE(dialog->preview_plan().viewable);
        EXPECT_FALSE(dialog->view_button()->isEnabled());
        EXPECT_TRUE(dialog->notice_label()->isVisible());
        EXPECT_EQ(dialog->notice_label()->text(),
                  QStringLiteral("Este tipo de arquivo não pode ser visualizado com segurança."));
        EXPECT_TRUE(dialog->text().contains(dialog->notice_label()->text()));
        // Even a button forced back on opens nothing.
        dialog->view_button()->setEnabled(true);
        QTest::mouseClick(dialog->view_button(), Qt::LeftButton);
        EXPECT_TRUE(opened.empty());
        EXPECT_TRUE(dialog->preview_path().isEmpty());
    }
}

TEST_F(SignatureDialogTest, AnsweredElsewhereItClosesAndSimCanNoLongerCount) {
    auto dialog = shown_dialog(make_request("a.pdf"));
    clock.advance(2s);
    dialog->update_arming();
    // Used when the request was settled without the user. It closes the dialog with a rejection
    // and marks it as answered.
    dialog->close_answered();
    EXPECT_FALSE(dialog->isVisible());
    EXPECT_TRUE(dialog->closed_as_answered());
    EXPECT_EQ(dialog->result(), QDialog::Rejected);
    dialog->yes_button()->click();
    // Calls done() directly, past the button. The first outcome has to stand, or a late approval
    // could replace a refusal already reported.
    dialog->done(QDialog::Accepted);
    EXPECT_EQ(dialog->result(), QDialog::Rejected);
}

TEST_F(SignatureDialogTest, ViewingWritesTheExactBytesPrivatelyAndRemovesThemOnClose) {
    std::string content = "%PDF-1.7\n";
    // A NUL, a non-ASCII byte and a CR LF pair: each would be lost or changed by a text-mode
    // write, a C-string copy or a character conversion.
    content += std::string("\0\x01\xff\r\n", 5);
    auto dialog = shown_dialog(make_request("relatório final.pdf", content));
    // Uses the dialog's own constant, so these tests follow if the delay is changed; the test of
    // the delay itself spells out 1000 ms.
    clock.advance(SignatureDialog::ARMING_DELAY);
    dialog->update_arming();

    dialog->view_button()->click();
    ASSERT_EQ(opened.size(), 1u);
    const QString path = opened[0].toLocalFile();
    EXPECT_EQ(path, dialog->preview_path());
    EXPECT_EQ(QFileInfo(path).fileName(), QStringLiteral("relatório final.pdf"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), QByteArray(content.data(), static_cast<qsizetype>(content.size())));
    // Closed before the copy is replaced, because on Windows a file that is still open could not
    // be removed.
    file.close();
    const QString folder = QFileInfo(path).absolutePath();
#if !defined(_WIN32)
    // On Windows the user's temporary folder, inside the profile, keeps other users out.
    EXPECT_EQ(mode_of(path), 0600);
    // The folder matters as well as the file: without access to it, other users can't even list
    // the document's name.
    EXPECT_EQ(mode_of(folder), 0700);
#endif

    // Viewing answers nothing.
    EXPECT_TRUE(dialog->isVisible());
    // Zero is also the value of QDialog::Rejected, so it is the visibility check above that shows
    // nothing was answered.
    EXPECT_EQ(dialog->result(), 0);

    // Viewing again writes a fresh copy; the old one is gone.
    dialog->view_button()->click();
    ASSERT_EQ(opened.size(), 2u);
    // The whole folder is gone, not just the file, so the second copy can't share a folder with
    // the first.
    EXPECT_FALSE(QFileInfo::exists(folder));
    const QString second = opened[1].toLocalFile();
    EXPECT_TRUE(QFileInfo::exists(second));

    decline(*dialog);
    EXPECT_FALSE(QFileInfo::exists(second));
    // Nothing may stay behind after the answer, neither the document nor the empty folder that
    // held it.
    EXPECT_FALSE(QFileInfo::exists(QFileInfo(second).absolutePath()));
    EXPECT_TRUE(dialog->preview_path().isEmpty());
}

TEST_F(SignatureDialogTest, ACopyLeftOpenGoesWithTheDialogAndAViewerThatFailsIsSaid) {
    viewer_opens = false;
    auto dialog =
        shown_dialog(make_request("planilha.xlsx", std::string("PK\x03\x04\x14\0\0\0", 8)));
    clock.advance(SignatureDialog::ARMING_DELAY);
    dialog->update_arming();
    dialog->view_button()->click();
    // The viewer was asked and said no, so the file had already been written by then and still has
    // to be cleaned up.
    ASSERT_EQ(opened.size(), 1u);
    const QString path = opened[0].toLocalFile();
    EXPECT_TRUE(dialog->notice_label()->isVisible());
    EXPECT_EQ(dialog->notice_label()->text(), QStringLiteral("Nenhum programa abriu o documento."));
    EXPECT_TRUE(dialog->isVisible());
    // Destroyed without any answer, so the removal can't depend on the user pressing a button.
    dialog.reset();
    EXPECT_FALSE(QFileInfo::exists(path));
}

TEST(PreviewFileName, KeepsOnlyKnownDocumentExtensions) {
    const std::pair<std::string, const char*> cases[] = {
        {"contrato.pdf", "contrato.pdf"},
        {"foto.JPG", "foto.jpg"},
        {"relatorio\u202Efdp.exe", "relatoriofdp.bin"},
        {"script.sh", "script.bin"},
        {"arquivo.tar.gz", "arquivo.tar.bin"},
        {"sem extensão", "sem extensão.bin"},
        {"../../etc/passwd", "passwd.bin"},
        {"C:\\Users\\a\\nota.docx", "nota.docx"},
        {".bashrc", "documento.bin"},
        {"", "documento.bin"},
        {"a:b*c?.txt", "a_b_c_.txt"},
        {"planilha.xlsx\u200B", "planilha.xlsx"},
    };
    for (const auto& [name, expected] : cases) {
        EXPECT_EQ(preview_file_name(name), QString::fromUtf8(expected)) << name;
    }
    std::string long_name(300, 'z');
    // The limit of 80 applies to the part before the extension, so ".odt" survives and the result
    // has 84 characters.
    EXPECT_EQ(preview_file_name(long_name + ".odt"),
              QString::fromStdString(std::string(80, 'z') + ".odt"));
}

// The confirmer: requests asked on another thread, as the service does, answered in the dialog.
class ConfirmerTest : public ::testing::Test {
protected:
    // Held by pointer, unlike in the dialog tests, so that a test can destroy the window while the
    // confirmer is still registered.
    ConfirmerTest() : window(std::make_unique<QWidget>()) {}

    // Registers the window's confirmer; requests time out after `timeout`.
    void use_confirmer(std::chrono::milliseconds request_timeout = 20s) {
        timeout = request_timeout;
        SignatureDialogOptions options;
        options.clock = clock.function();
        options.open_url = [](const QUrl&) { return true; };
        cfg.set_confirm_callback(make_signature_confirmer(window.get(), dialogs, options));
    }

    // Submits on a separate thread and gives true only for an approval; a refusal, a timeout and a
    // failure all come back as false. The future comes from std::async, so its destructor waits
    // for that thread to finish, even when a test stops early.
    std::future<bool> ask(const std::string& name) {
        return std::async(std::launch::async, [this, name] {
            // As the service does: the request is put in line, then its outcome is awaited.
            const auto pending = std::make_shared<PendingConfirmation>(
                make_request(name), PendingConfirmation::Clock::now() + timeout);
            cfg.confirmations.submit(pending);
            return pending->wait() == ConfirmationOutcome::approved;
        });
    }

    // A wait of zero just asks for the state, so it can be polled inside wait_until() without
    // blocking the GUI thread.
    static bool ready(std::future<bool>& f) { return f.wait_for(0s) == std::future_status::ready; }

    // Waits, without running the GUI event loop, until the request has been queued.
    void wait_queued(std::size_t count) {
        for (int i = 0; i < 2000 && capture.messages(LOGGER).size() < count; ++i) {
            std::this_thread::sleep_for(1ms);
        }
        // A failed ASSERT leaves only this helper; the calling test goes on.
        ASSERT_GE(capture.messages(LOGGER).size(), count);
    }

    // Puts an answer in line and must be called before the event loop shows the dialog. Answers
    // are used up in the order they were added.
    void approve_next() {
        dialogs.answer_signature([this](SignatureDialog& d) { approve_after_delay(d, clock); });
    }
    void decline_next() {
        dialogs.answer_signature([](SignatureDialog& d) { decline(d); });
    }

    // Members are destroyed from the last to the first, so cfg, which holds the callback, goes
    // before the window, dialogs and clock that the callback uses. Keep cfg below them.
    LogCapture capture;
    TestClock clock;
    ScriptedDialogs dialogs;
    std::unique_ptr<QWidget> window;
    AgentState cfg;
    std::chrono::milliseconds timeout{20s};
};

TEST_F(ConfirmerTest, AnswerReachesTheWaitingThreadWithTheDialogTextAndLogLines) {
    struct Case {
        std::string name;
        bool yes;
        QString shown_name;
    };
    const Case cases[] = {
        {"contrato.pdf", true, QStringLiteral("contrato.pdf")},
        {"recibo.pdf", false, QStringLiteral("recibo.pdf")},
        {"", true, QStringLiteral("documento")},
    };
    use_confirmer();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dialogs.clear_shown();
        // The capture keeps the lines of earlier rounds, so only those after this position are
        // compared.
        const std::size_t before = capture.messages(LOGGER).size();
        if (c.yes) {
            approve_next();
        } else {
            decline_next();
        }
        auto answer = ask(c.name);
        // The event loop has to run here. Calling get() straight away would block the very thread
        // that must show the dialog, and the request would time out.
        ASSERT_TRUE(wait_until([&] { return ready(answer); }));
        EXPECT_EQ(answer.get(), c.yes);

        ASSERT_EQ(dialogs.shown().size(), 1u);
        const ShownDialog& d = dialogs.shown().front();
        EXPECT_EQ(d.kind, DialogKind::Signature);
        EXPECT_EQ(d.parent, window.get());
        EXPECT_EQ(d.title, QStringLiteral("quorvel — Confirmar assinatura"));
        EXPECT_TRUE(
            d.text.startsWith(head_text(QStringLiteral("https://app.example"), c.shown_name) +
                              QStringLiteral("\nTamanho: 9 bytes\nSHA-256: ")))
            << d.text.toStdString();

        const auto all = capture.messages(LOGGER);
        const std::vector<std::string> lines(all.begin() + static_cast<long>(before), all.end());
        // Exactly these three lines, in this order. The log carries the name as it was received,
        // so the empty one is logged empty although the dialog says "documento".
        const std::vector<std::string> expected{
            "confirm.prompt_scheduled document=" + c.name,
            "confirm.prompt_shown document=" + c.name,
            std::string("confirm.prompt_answered authorized=") + (c.yes ? "True" : "False"),
        };
        EXPECT_EQ(lines, expected);
    }
}

TEST_F(ConfirmerTest, LongNameIsShortenedOnScreenAndLoggedAsItsFirst200Characters) {
    // Two-byte characters make sure the cuts count characters, not bytes.
    std::string name;
    // 300 characters, half of them two bytes long, make 450 bytes. The first 200 characters are
    // 300 bytes, whereas a cut at 200 bytes would keep only 133 characters.
    for (int i = 0; i < 300; ++i) {
        name += (i % 2 == 0) ? "ç" : "a";
    }
    std::string first200;
    for (int i = 0; i < 200; ++i) {
        first200 += (i % 2 == 0) ? "ç" : "a";
    }
    use_confirmer();
    approve_next();
    auto answer = ask(name);
    ASSERT_TRUE(wait_until([&] { return ready(answer); }));
    EXPECT_TRUE(answer.get());
    ASSERT_EQ(dialogs.shown().size(), 1u);
    const QString shown = dialogs.shown().front().text.section(QLatin1Char('\n'), 2, 2);
    // shorten_middle() must count as the dialog does. Each of these characters is one UTF-16 unit,
    // so QString's size of 120 is also the number of characters.
    EXPECT_EQ(shown, QString::fromStdString(shorten_middle(name, 120)));
    EXPECT_EQ(shown.size(), 120);
    EXPECT_TRUE(capture.contains(LOGGER, spdlog::level::info,
                                 "confirm.prompt_scheduled document=" + first200));
    EXPECT_TRUE(
        capture.contains(LOGGER, spdlog::level::info, "confirm.prompt_shown document=" + first200));
}

TEST_F(ConfirmerTest, QueuedRequestsAreShownOneAtATimeInArrivalOrder) {
    use_confirmer();
    // The first dialog stays open for a while and runs the event loop meanwhile; the second
    // request must not open a dialog on top of it.
    dialogs.answer_signature([this](SignatureDialog& d) {
        // Runs the event loop from inside the first dialog's answer, which gives the second
        // request every chance to open too early.
        spin_events(300ms);
        approve_after_delay(d, clock);
    });
    decline_next();

    auto first = ask("primeiro.pdf");
    // Waiting for the first request to be logged before asking again fixes the order of arrival;
    // two threads started together could be queued either way round.
    wait_queued(1);
    auto second = ask("segundo.pdf");
    wait_queued(2);

    ASSERT_TRUE(wait_until([&] { return ready(first) && ready(second); }));
    EXPECT_TRUE(first.get());
    EXPECT_FALSE(second.get());
    ASSERT_EQ(dialogs.shown().size(), 2u);
    EXPECT_TRUE(dialogs.shown()[0].text.contains(QStringLiteral("primeiro.pdf")));
    EXPECT_TRUE(dialogs.shown()[1].text.contains(QStringLiteral("segundo.pdf")));
    // The number of dialogs shown can't reveal an overlap, so the highest number open at once is
    // checked as well.
    EXPECT_EQ(dialogs.max_open(), 1);
}

TEST_F(ConfirmerTest, ARequestWhoseTimeRanOutLeavesTheLineAndIsNeverShown) {
    use_confirmer(150ms);
    // No event loop runs, so nobody answers in time.
    auto answer = ask("atrasado.pdf");
    // Blocks the GUI thread on purpose. The waiting thread has to give up at its deadline without
    // any help from the event loop.
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(answer.get());
    EXPECT_TRUE(capture.contains(LOGGER, spdlog::level::info,
                                 "confirm.prompt_answered authorized=false reason=timeout"));
    // Checked before the event loop runs, so the expired request must have left the line on its
    // own.
    EXPECT_EQ(cfg.confirmations.waiting(), 0u);

    // When the event loop runs, the posted request is found answered already: no dialog.
    spin_events(200ms);
    EXPECT_TRUE(dialogs.shown().empty());

    // The next request is shown as usual.
    use_confirmer();
    approve_next();
    auto next = ask("seguinte.pdf");
    ASSERT_TRUE(wait_until([&] { return ready(next); }));
    EXPECT_TRUE(next.get());
}

TEST_F(ConfirmerTest, ARequestWhoseTimeRunsOutWhileShownClosesItsDialog) {
    // The deadline is measured by PendingConfirmation's own clock, which no test moves, so these
    // 400 ms really pass while the dialog is open.
    use_confirmer(400ms);
    // Starts as true so that the test also fails if the scripted answer never ran to its end.
    bool sim_counted = true;
    dialogs.answer_signature([&](SignatureDialog& d) {
        // The user is still reading when the time runs out; the dialog closes by itself.
        ASSERT_TRUE(wait_until([&] { return !d.isVisible(); }, 10s));
        EXPECT_TRUE(d.closed_as_answered());
        // Enough time for "Sim" to count on a live dialog, which shows that it is the closing, not
        // the delay, that makes the click worthless.
        clock.advance(2s);
        d.update_arming();
        d.yes_button()->click();
        sim_counted = d.result() == QDialog::Accepted;
    });
    auto answer = ask("lento.pdf");
    ASSERT_TRUE(wait_until([&] { return ready(answer); }));
    EXPECT_FALSE(answer.get());
    EXPECT_FALSE(sim_counted);
    // The asking thread may be released before the dialog's handler has returned on this thread,
    // so the clean-up is awaited and not checked at once.
    EXPECT_TRUE(wait_until(
        [&] { return dialogs.answers_left() == 0 && cfg.confirmations.waiting() == 0; }));
    EXPECT_TRUE(
        capture.contains(LOGGER, spdlog::level::info, "confirm.prompt_closed outcome=timed_out"));
}

TEST_F(ConfirmerTest, DialogThatFailsCountsAsNoAndTheNextRequestIsShown) {
    use_confirmer();
    dialogs.fail_next(DialogKind::Signature);
    auto failed = ask("falha.pdf");
    ASSERT_TRUE(wait_until([&] { return ready(failed); }));
    EXPECT_FALSE(failed.get());

    bool logged_failure = false;
    for (const auto& line : capture.records()) {
        // rfind() from position 0 is a test for a prefix. The message has the event on its first
        // line and the cause below it, so the two are matched separately.
        if (line.logger == LOGGER && line.level == spdlog::level::warn &&
            line.message.rfind("confirm.prompt_failed\n", 0) == 0 &&
            line.message.find("the dialog could not be shown") != std::string::npos) {
            logged_failure = true;
        }
    }
    EXPECT_TRUE(logged_failure);
    EXPECT_TRUE(
        capture.contains(LOGGER, spdlog::level::info, "confirm.prompt_answered authorized=False"));

    // A failed dialog must not hold up the line: the request after it is shown and can be
    // approved.
    approve_next();
    auto next = ask("seguinte.pdf");
    ASSERT_TRUE(wait_until([&] { return ready(next); }));
    EXPECT_TRUE(next.get());
}

TEST_F(ConfirmerTest, NothingIsShownOnceTheWindowIsGone) {
    use_confirmer();
    // The confirmer keeps working without its window, so it must notice that the window is gone
    // and refuse instead of leaving the asking thread to wait.
    window.reset();
    auto answer = ask("tarde.pdf");
    ASSERT_TRUE(wait_until([&] { return ready(answer); }));
    EXPECT_FALSE(answer.get());
    spin_events(150ms);
    EXPECT_TRUE(dialogs.shown().empty());
}

// The whole road from a page: the service on its own thread, the dialog on this one.
class ConfirmOverHttpTest : public ::testing::Test {
protected:
    // The signer is declared before cfg and so exists already when the body makes it the active
    // one.
    ConfirmOverHttpTest() : cfg(make_test_config()) {
        cfg->set_active_signer(signer);
        SignatureDialogOptions options;
        options.clock = clock.function();
        cfg->set_confirm_callback(make_signature_confirmer(&window, dialogs, options));
    }

    static std::string sign_request(const std::string& name) {
        // The name is pasted into the JSON without escaping, so callers must not pass quotes or
        // backslashes.
        return allowed_request(
            "POST", "/sign",
            R"({"document_bytes": "Y29udHJhdG8=", "document_name": ")" + name + R"("})");
    }

    // Counts the requests that the service's handler reports as given up by their client. Tests
    // wait on this number, since a closed connection is noticed on another thread.
    std::size_t abandoned_lines() const {
        std::size_t count = 0;
        for (const std::string& line : capture.messages(HANDLER_LOGGER)) {
            count += line.rfind("sign.abandoned request_id=", 0) == 0 ? 1 : 0;
        }
        return count;
    }

    LogCapture capture;
    // Shared with the agent state, which lets the tests read sign_calls and prove whether the key
    // was used.
    std::shared_ptr<TestSigner> signer = std::make_shared<TestSigner>(
        TestPki::shared().issue(KeyType::P256, CertOptions::with_cn("Titular HTTP")));
    std::unique_ptr<AgentState> cfg;
    QWidget window;
    TestClock clock;
    ScriptedDialogs dialogs;
};

TEST_F(ConfirmOverHttpTest, ClientGoneWhileItsDialogIsShownClosesItAndNothingIsSigned) {
    RunningServer server(*cfg);
    // Held by pointer so that destroying it closes the connection at a chosen moment.
    auto client = std::make_unique<RawClient>("127.0.0.1", server.port());
    bool closed_by_itself = false;
    // Runs on the GUI thread while the dialog is open. It only drops the client and waits; the
    // service must close the dialog from its side.
    dialogs.answer_signature([&](SignatureDialog& d) {
        EXPECT_TRUE(d.text().contains(QStringLiteral("Certificado: Titular HTTP")));
        client.reset();  // the page's tab is closed
        closed_by_itself = wait_until([&] { return !d.isVisible(); });
        EXPECT_TRUE(d.closed_as_answered());
    });
    client->send(sign_request("saiu.pdf"));
    ASSERT_TRUE(wait_until([&] { return dialogs.answers_left() == 0 && abandoned_lines() == 1; }));
    EXPECT_TRUE(closed_by_itself);
    EXPECT_EQ(signer->sign_calls.load(), 0);
    // Statistics are written on the service's side after the dialog has closed, so they are polled
    // and not read straight away.
    ASSERT_TRUE(wait_until([&] { return cfg->stats.snapshot().first == 1; }));
    const auto [count, last] = cfg->stats.snapshot();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->name, "saiu.pdf");
    EXPECT_FALSE(last->ok) << "a request given up by its client counts as declined";
}

TEST_F(ConfirmOverHttpTest, ClientGoneWhileQueuedNeverOpensADialog) {
    RunningServer server(*cfg);
    RawClient first("127.0.0.1", server.port());
    auto second = std::make_unique<RawClient>("127.0.0.1", server.port());
    dialogs.answer_signature([&](SignatureDialog& d) {
        // While the first dialog is open, the second request arrives, then its page goes away.
        second->send(sign_request("fila.pdf"));
        // Two, because the request whose dialog is open stays in the line until it is answered.
        ASSERT_TRUE(wait_until([&] { return cfg->confirmations.waiting() == 2; }));
        second.reset();
        ASSERT_TRUE(wait_until([&] { return abandoned_lines() == 1; }));
        // Losing the second client must not touch the dialog of the first.
        EXPECT_TRUE(d.isVisible());
        decline(d);
    });
    first.send(sign_request("primeiro.pdf"));
    HttpResponse answer;
    std::atomic<bool> answered{false};
    // Reading the response blocks until the server replies, and the reply needs the dialog on this
    // thread, so the reading is done on another one.
    std::thread reader([&] {
        answer = first.read_response();
        answered = true;
    });
    const bool done = wait_until([&] { return answered.load(); });
    // Joined before the check: leaving the test with the thread still joinable would end the whole
    // program through std::terminate.
    reader.join();
    ASSERT_TRUE(done);
    EXPECT_EQ(answer.status, 403);
    EXPECT_NE(answer.body.find("SIGNATURE_DECLINED"), std::string::npos);
    // Gives a dialog for the abandoned request time to appear before the count below says that
    // none did.
    spin_events(200ms);
    ASSERT_EQ(dialogs.shown_of(DialogKind::Signature).size(), 1u);
    EXPECT_TRUE(dialogs.shown()[0].text.contains(QStringLiteral("primeiro.pdf")));
    EXPECT_EQ(signer->sign_calls.load(), 0);
    EXPECT_EQ(cfg->stats.snapshot().first, 2) << "both count as declined";
    EXPECT_EQ(cfg->confirmations.waiting(), 0u);
}

TEST_F(ConfirmOverHttpTest, ApprovedInTheDialogTheDocumentInMemoryIsSigned) {
    RunningServer server(*cfg);
    RawClient client("127.0.0.1", server.port());
    // Goes through the delay on the test clock, so the approval takes the same path as a user's
    // click.
    dialogs.answer_signature([&](SignatureDialog& d) { approve_after_delay(d, clock); });
    client.send(sign_request("ok.pdf"));
    HttpResponse answer;
    std::atomic<bool> answered{false};
    std::thread reader([&] {
        answer = client.read_response();
        answered = true;
    });
    const bool done = wait_until([&] { return answered.load(); });
    reader.join();
    ASSERT_TRUE(done);
    EXPECT_EQ(answer.status, 200);
    // Exactly one use of the key for one approval, and it happened before the response was sent
    // with status 200.
    EXPECT_EQ(signer->sign_calls.load(), 1);
}

}  // namespace
}  // namespace quorvel::test
