// The window with the user's set of certificates: the chooser and the secret field of the
// signature dialog, the question that lets a page list the certificates, the list of the
// configuration tab, the sign-file tab's choice, and where the default is named.

#include "core/config.hpp"
#include "crypto/certificate.hpp"
#include "crypto/openssl_util.hpp"
#include "fake_catalog.hpp"
#include "gui/certificate_chooser.hpp"
#include "gui/certificate_set_panel.hpp"
#include "gui/certificate_text.hpp"
#include "gui/signature_confirm.hpp"
#include "gui/signature_dialog.hpp"
#include "gui/sites_panel.hpp"
#include "gui/tab_sign_file.hpp"
#include "gui/tab_status.hpp"
#include "gui/tray.hpp"
#include "gui_test_support.hpp"
#include "server_test_support.hpp"
#include "state/agent_state.hpp"

#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/cms.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTest>
#include <QThreadPool>
#include <QTreeWidget>
#include <QUrl>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace quorvel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string CPF = "12345678909";
const std::string CNPJ = "12345678000195";

// Cuts the day, month and year out of an ISO timestamp by position: "2031-01-15T11:59:59+00:00"
// gives "15", "01" and "2031", so "15/01/2031". It is kept apart from date_pt_br so that expected
// texts don't rest on the function under test. The text needs its ten date characters; substr
// throws when a start lies past the end.
QString until(const CertificateEntry& entry) {
    const std::string& to = entry.info.valid_to;
    return QString::fromStdString(to.substr(8, 2) + "/" + to.substr(5, 2) + "/" + to.substr(0, 4));
}

// A set of four: the default e-CPF file (open), a company's token (PIN), a further file
// (password) and a PIN-pad token.
class CertificateSetGuiTest : public ::testing::Test {
protected:
    // Drops settings left by an earlier run, then fills the set. The order of the puts matters:
    // the list tests expect the default in row 0 and the company in row 1.
    CertificateSetGuiTest() : catalog(std::make_shared<FakeCatalog>()) {
        forget_settings();
        maria = catalog->put({"MARIA DA SILVA:" + CPF, CertificateKind::pkcs12_file,
                              CertificateAccess::open, e_cpf(CPF), true, false, ""});
        empresa = catalog->put({"EMPRESA TESTE LTDA", CertificateKind::token,
                                CertificateAccess::needs_pin, e_cnpj(CNPJ, "Empresa Teste Ltda"),
                                false, false, "1234"});
        joao = catalog->put({"João Souza", CertificateKind::pkcs12_file,
                             CertificateAccess::needs_password, e_cpf("11144477735"), false, false,
                             "segredo"});
        // This entry has empty certificate information and an empty secret: the PIN is typed on
        // the reader, so unlocking it passes an empty string.
        pad = catalog->put({"Leitor Com Teclado",
                            CertificateKind::token,
                            CertificateAccess::pin_pad,
                            {},
                            false,
                            false,
                            ""});
    }
    // Secrets are checked in the background, so the pool is drained while the catalog, the window
    // and the state still exist; members are destroyed only after this body ends. The settings go
    // last, once no task can write them again.
    ~CertificateSetGuiTest() override {
        QThreadPool::globalInstance()->waitForDone();
        forget_settings();
    }

    // The tests that answer "Sim" to a listing write the settings: no other test may find them.
    static void forget_settings() {
        // The error_code overload doesn't throw, and a folder that is already absent is no error.
        // The whole folder holding the configuration file is deleted, not just the file.
        std::error_code ignored;
        fs::remove_all(config_path().parent_path(), ignored);
    }

    // Returns a copy as the set stands now, so a later unlock or change of default is not seen in
    // it. The id must be in the catalog, because the result of find is dereferenced unchecked.
    CertificateEntry entry(const std::string& id) const { return *catalog->find(id); }

    // Builds a signature request whose digest is taken from the very bytes it carries. The order
    // of ids becomes the order of the chooser's rows. The signer stays unset; the test of the
    // plain certificate label fills it in itself.
    ConfirmationRequest request(std::vector<std::string> ids, std::string preselected,
                                bool fixed = false) const {
        ConfirmationRequest r;
        r.request_id = "r1";
        r.origin = TEST_ORIGIN;
        r.display_name = "contrato.pdf";
        const std::string content = "conteúdo";
        r.document = std::make_shared<const Bytes>(content.begin(), content.end());
        r.digest = sha256(*r.document);
        r.catalog = catalog;
        for (const std::string& id : ids) {
            r.choices.push_back(entry(id));
        }
        r.preselected_id = std::move(preselected);
        r.certificate_fixed = fixed;
        return r;
    }

    // Shows the dialog without a modal loop, so the test can act on it directly. It runs on the
    // fixture's clock: the arming delay passes when a test advances that clock, not as real time
    // goes by.
    std::unique_ptr<SignatureDialog> shown_dialog(const ConfirmationRequest& r) {
        SignatureDialogOptions options;
        options.clock = clock.function();
        auto dialog = std::make_unique<SignatureDialog>(r, &window, options);
        dialog->show();
        return dialog;
    }

    // Puts the request to the confirmer as the service does and waits for its outcome.
    std::shared_ptr<PendingConfirmation> ask(ConfirmationRequest r) {
        // An answer has to be queued in dialogs before this is called, since the dialog opens
        // while this function waits.
        SignatureDialogOptions options;
        options.clock = clock.function();
        // Stands in for the system's URL opener, so that no browser or viewer starts during a
        // test.
        options.open_url = [](const QUrl&) { return true; };
        cfg.set_confirm_callback(make_signature_confirmer(&window, dialogs, options, &cfg));
        // The deadline uses the confirmation's own clock, not the fixture's TestClock, so
        // advancing the latter to arm the buttons doesn't bring the request closer to expiry.
        auto pending = std::make_shared<PendingConfirmation>(
            std::move(r), PendingConfirmation::Clock::now() + 20s);
        cfg.confirmations.submit(pending);
        // EXPECT and not ASSERT, because GoogleTest's ASSERT macros return void and this function
        // returns a value.
        EXPECT_TRUE(wait_until([&] { return pending->settled(); }));
        return pending;
    }

    // Chooses row `id` of the dialog's list.
    static void choose(SignatureDialog& dialog, const std::string& id,
                       const std::vector<std::string>& ids) {
        // The position in ids is used as the row, so ids must be the list the request was built
        // from, in the same order: with {empresa, maria, joao}, joao gives row 2. An id that is
        // absent gives ids.size(), one past the last row.
        const auto at = std::find(ids.begin(), ids.end(), id) - ids.begin();
        dialog.chooser()->choice_list()->setCurrentIndex(static_cast<int>(at));
    }

    std::shared_ptr<FakeCatalog> catalog;
    std::string maria, empresa, joao, pad;
    // The window, the clock and the dialogs are declared before cfg, whose confirm callback refers
    // to them. Members are destroyed in reverse order, so the callback goes first.
    QWidget window;
    TestClock clock;
    ScriptedDialogs dialogs;
    AgentState cfg;
    LogCapture capture;
};

TEST_F(CertificateSetGuiTest, WordsForACertificate) {
    // The eleven digits are grouped 3-3-3-2 and the fourteen of a CNPJ 2-3-3-4-2. Text of another
    // length comes back unchanged instead of being cut at the wrong places.
    EXPECT_EQ(format_cpf(CPF), QStringLiteral("123.456.789-09"));
    EXPECT_EQ(format_cnpj(CNPJ), QStringLiteral("12.345.678/0001-95"));
    EXPECT_EQ(format_cpf("123"), QStringLiteral("123"));  // not a CPF: as written
    EXPECT_EQ(date_pt_br("2031-01-15T11:59:59+00:00"), QStringLiteral("15/01/2031"));

    const CertificateEntry m = entry(maria);
    // The entry was put as "MARIA DA SILVA:12345678909"; the colon and the digits after it are not
    // part of the holder's name.
    EXPECT_EQ(entry_holder(m), QStringLiteral("MARIA DA SILVA"));
    EXPECT_EQ(entry_summary(m),
              QStringLiteral("MARIA DA SILVA — CPF 123.456.789-09 — A1 — válido até ") + until(m));
    // For a company the holder shown is the company name from the certificate data, "Empresa Teste
    // Ltda", and not the upper-case name the entry was put with.
    const CertificateEntry e = entry(empresa);
    EXPECT_EQ(entry_holder_and_tax_id(e),
              QStringLiteral("Empresa Teste Ltda (CNPJ 12.345.678/0001-95)"));
    EXPECT_EQ(entry_kind(e), QStringLiteral("e-CNPJ"));
    EXPECT_EQ(entry_source(e), QStringLiteral("A3"));
    // With no CPF or CNPJ known, that part of the summary is dropped together with its dash, so no
    // empty gap is left between name and source.
    EXPECT_EQ(entry_summary(entry(pad)),
              QStringLiteral("Leitor Com Teclado — A3 — válido até ") + until(entry(pad)));
    // Only this copy is altered. The word "alterado" takes the place of the validity date, which
    // is why the text must end right after the source.
    CertificateEntry changed = m;
    changed.access = CertificateAccess::changed;
    EXPECT_TRUE(entry_summary(changed).endsWith(QStringLiteral("— A1 — alterado")));
    EXPECT_EQ(default_certificate_text(*catalog),
              QStringLiteral("MARIA DA SILVA (CPF 123.456.789-09)"));
}

TEST_F(CertificateSetGuiTest, ChooserListsTheChoicesWithTheDefaultPreselected) {
    // The default is put in the middle on purpose: a chooser that simply kept row 0 would fail the
    // index check below.
    const std::vector<std::string> ids{empresa, maria, joao};
    auto dialog = shown_dialog(request(ids, maria));
    CertificateChooser* chooser = dialog->chooser();
    ASSERT_NE(chooser, nullptr);
    ASSERT_NE(chooser->choice_list(), nullptr);
    EXPECT_EQ(chooser->fixed_label(), nullptr);
    EXPECT_TRUE(dialog->certificate_label()->isHidden());
    ASSERT_EQ(chooser->choice_list()->count(), 3);
    EXPECT_EQ(chooser->choice_list()->currentIndex(), 1);
    EXPECT_EQ(chooser->selected_id(), maria);
    EXPECT_EQ(chooser->choice_list()->itemText(0),
              QStringLiteral("Empresa Teste Ltda — CNPJ 12.345.678/0001-95 — A3 — válido até ") +
                  until(entry(empresa)));
    // The default is open: nothing to type.
    EXPECT_TRUE(chooser->secret_field()->isHidden());
    EXPECT_TRUE(chooser->remember_box()->isHidden());
    // The line breaks on both sides pin the certificate to a line of its own in the dialog's text,
    // so a longer line that merely contains the summary doesn't pass.
    EXPECT_TRUE(dialog->text().contains(QStringLiteral("\nCertificado: ") +
                                        entry_summary(entry(maria)) + QLatin1Char('\n')))
        << dialog->text().toStdString();

    struct Case {
        std::string id;
        QString caption;
    };
    // The caption follows the kind of certificate: a token asks for a PIN and a file for a
    // password. Both rows are reached in one dialog, so switching between two locked entries is
    // covered as well.
    for (const Case& c : {Case{empresa, QStringLiteral("PIN do token:")},
                          Case{joao, QStringLiteral("Senha do arquivo:")}}) {
        choose(*dialog, c.id, ids);
        EXPECT_FALSE(chooser->secret_field()->isHidden());
        EXPECT_EQ(chooser->secret_field()->echoMode(), QLineEdit::Password);
        EXPECT_EQ(chooser->secret_label()->text(), c.caption);
        EXPECT_FALSE(chooser->remember_box()->isChecked());
        // The remember line follows the caption directly: the secret field itself contributes
        // nothing to the dialog's text.
        EXPECT_TRUE(
            dialog->text().contains(c.caption + QStringLiteral("\nLembrar até fechar o quorvel")))
            << dialog->text().toStdString();
    }
}

TEST_F(CertificateSetGuiTest, ApprovalCarriesTheChosenCertificate) {
    // An open certificate is approved as it is; no secret is asked for.
    const std::string second =
        catalog->put({"Segunda Pessoa", CertificateKind::pkcs12_file, CertificateAccess::open,
                      e_cpf("11144477735"), false, false, ""});
    struct Case {
        const char* what;
        std::string choose;
        bool yes;
        std::string chosen;
    };
    // The last case moves to the second certificate before declining: the choice must not be
    // reported when the answer is "Não", so the expected id is empty.
    for (const Case& c :
         {Case{"the default", maria, true, maria}, Case{"another", second, true, second},
          Case{"declined", second, false, ""}}) {
        SCOPED_TRACE(c.what);
        const std::vector<std::string> offered{maria, second};
        // The lambda captures the case and the offered list by reference. That works because ask
        // returns only after the dialog was answered or its wait ended, within the same pass of
        // the loop.
        dialogs.answer_signature([&](SignatureDialog& d) {
            choose(d, c.choose, offered);
            if (c.yes) {
                approve_after_delay(d, clock);
            } else {
                decline(d);
            }
        });
        const auto pending = ask(request(offered, maria));
        EXPECT_EQ(pending->outcome(),
                  c.yes ? ConfirmationOutcome::approved : ConfirmationOutcome::declined);
        EXPECT_EQ(pending->chosen_certificate(), c.chosen);
    }
    // Checked once after the three cases: neither approving nor declining an open certificate may
    // send a secret to the catalog.
    EXPECT_TRUE(catalog->unlocks().empty());
}

TEST_F(CertificateSetGuiTest, OneOpenDefaultIsShownAsTheDialogAlwaysShowedIt) {
    // Nothing to choose and nothing to type: no control joins the buttons' keyboard order.
    ConfirmationRequest alone = request({maria}, maria);
    // The plain label is filled from the signer's certificate, so this request needs a signer as
    // well as its single choice.
    alone.signer = catalog->signer_for(maria);
    auto dialog = shown_dialog(alone);
    EXPECT_EQ(dialog->chooser(), nullptr);
    EXPECT_FALSE(dialog->certificate_label()->isHidden());
    const CertificateInfo info = describe_certificate(alone.signer->certificate());
    EXPECT_EQ(dialog->certificate_label()->text(),
              QStringLiteral("Certificado: %1 — válido até %2")
                  .arg(certificate_holder(info), certificate_valid_until(info)));

    // A page that fixed that same certificate, or one that must be opened first, gets the chooser.
    ConfirmationRequest fixed = request({maria}, maria, true);
    // The signer is the same as before, so the fixed flag is the one difference that brings the
    // chooser in.
    fixed.signer = alone.signer;
    EXPECT_NE(shown_dialog(fixed)->chooser(), nullptr);
    ConfirmationRequest closed = request({joao}, joao);
    // Maria's signer is kept although João's file is the choice. With a signer present, it is the
    // locked entry that calls for the chooser, not the lack of a signer.
    closed.signer = alone.signer;
    EXPECT_NE(shown_dialog(closed)->chooser(), nullptr);
}

TEST_F(CertificateSetGuiTest, FixedCertificateIsShownAloneAndApproved) {
    dialogs.answer_signature([&](SignatureDialog& d) {
        ASSERT_NE(d.chooser(), nullptr);
        // A page that fixed the certificate leaves nothing to pick, so the chooser has a label in
        // place of the list. The secret field is still there, because the token is locked.
        EXPECT_EQ(d.chooser()->choice_list(), nullptr);
        ASSERT_NE(d.chooser()->fixed_label(), nullptr);
        EXPECT_EQ(d.chooser()->fixed_label()->text(), entry_summary(entry(empresa)));
        d.chooser()->secret_field()->setText(QStringLiteral("1234"));
        approve_after_delay(d, clock);
    });
    const auto pending = ask(request({empresa}, empresa, true));
    EXPECT_EQ(pending->outcome(), ConfirmationOutcome::approved);
    EXPECT_EQ(pending->chosen_certificate(), empresa);
    // A single unlock shows that "Sim" checked the PIN once and that approval didn't repeat the
    // check.
    ASSERT_EQ(catalog->unlocks().size(), 1u);
    EXPECT_EQ(catalog->unlocks()[0].id, empresa);
    EXPECT_EQ(catalog->unlocks()[0].secret, "1234");
}

// Follows one dialog through a wrong secret, the right one and a final "Não". It uses shown_dialog
// and not ask, because the state between the steps is what matters here.
TEST_F(CertificateSetGuiTest, ReturnInTheSecretFieldChecksTheSecretAndNeverAnswers) {
    auto dialog = shown_dialog(request({joao}, joao, true));
    QLineEdit* field = dialog->chooser()->secret_field();
    // The buttons are armed before anything is typed. Otherwise a Return that leaked from the
    // field to a button might be ignored by the delay alone, and the test would prove nothing.
    clock.advance(SignatureDialog::ARMING_DELAY);
    dialog->update_arming();

    // A wrong secret: the reason is shown, the field emptied, the dialog still open.
    QTest::keyClicks(field, QStringLiteral("errado"));
    QTest::keyClick(field, Qt::Key_Return);
    // Waits for both conditions: the catalog may have recorded the attempt before the chooser has
    // shown its result, and before the attempt starts unlocking() is false too.
    ASSERT_TRUE(wait_until(
        [&] { return !dialog->chooser()->unlocking() && catalog->unlocks().size() == 1; }));
    EXPECT_TRUE(dialog->isVisible());
    // QDialog::Rejected is also 0, so this value alone can't tell an open dialog from a declined
    // one; the visibility check above is what shows that nothing was answered.
    EXPECT_EQ(dialog->result(), 0);
    EXPECT_TRUE(field->text().isEmpty());
    EXPECT_EQ(dialog->chooser()->result_label()->text(),
              QString::fromUtf8(FakeCatalog::WRONG_SECRET));
    EXPECT_TRUE(dialog->text().contains(
        QStringLiteral("\nSenha do arquivo:\nLembrar até fechar o quorvel\n") +
        QString::fromUtf8(FakeCatalog::WRONG_SECRET) + QLatin1Char('\n')))
        << dialog->text().toStdString();

    // The right one opens it; the dialog still waits for "Sim".
    QTest::keyClicks(field, QStringLiteral("segredo"));
    // The first attempt used Key_Return and this one uses the keypad's Key_Enter, so both keys are
    // covered.
    QTest::keyClick(field, Qt::Key_Enter);
    ASSERT_TRUE(wait_until(
        [&] { return !dialog->chooser()->unlocking() && catalog->unlocks().size() == 2; }));
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(catalog->unlocks()[1].secret, "segredo");
    EXPECT_FALSE(dialog->chooser()->needs_unlock());
    EXPECT_TRUE(field->isHidden());

    // Return elsewhere is still "Não".
    QTest::keyClick(dialog->no_button(), Qt::Key_Return);
    // The certificate is open by now, yet Return on the "Não" button still rejects: unlocking is
    // not an approval.
    EXPECT_FALSE(dialog->isVisible());
    EXPECT_EQ(dialog->result(), QDialog::Rejected);
}

// "Sim" on a locked certificate first checks the secret and approves only if it opens. Each case
// fails once and then succeeds in the same dialog, which leaves two attempts in the catalog.
TEST_F(CertificateSetGuiTest, SimWithAWrongSecretStaysOpenThenApprovesWithTheRightOne) {
    struct Case {
        const char* what;
        std::string id;
        std::string right;
        bool remember;
    };
    for (const Case& c : {Case{"file, forget", joao, "segredo", false},
                          Case{"token, remember", empresa, "1234", true}}) {
        SCOPED_TRACE(c.what);
        // The catalog keeps its record across the cases, so positions are counted from here: 0 for
        // the file, then 2 for the token, whose attempts are entries 2 and 3.
        const std::size_t before = catalog->unlocks().size();
        dialogs.answer_signature([&](SignatureDialog& d) {
            QLineEdit* field = d.chooser()->secret_field();
            field->setText(QStringLiteral("errado"));
            approve_after_delay(d, clock);
            // The check runs in the background, so the new secret may be typed only after the
            // chooser has finished; a result arriving later would empty the field again.
            ASSERT_TRUE(wait_until([&] {
                return catalog->unlocks().size() == before + 1 && !d.chooser()->unlocking();
            }));
            // Lets pending events run, so that a dialog wrongly closing after the failed check
            // would have done so before the visibility is tested.
            spin_events(50ms);
            EXPECT_TRUE(d.isVisible());
            EXPECT_TRUE(field->text().isEmpty());
            EXPECT_EQ(d.chooser()->result_label()->text(),
                      QString::fromUtf8(FakeCatalog::WRONG_SECRET));
            field->setText(QString::fromStdString(c.right));
            // The box is ticked only for the second attempt. Each unlock carries the box as it
            // stands at that moment, so the first is recorded with false in both cases.
            d.chooser()->remember_box()->setChecked(c.remember);
            approve_after_delay(d, clock);
        });
        // The certificate is fixed so that the dialog opens directly on the locked entry, without
        // a row to choose.
        const auto pending = ask(request({c.id}, c.id, true));
        EXPECT_EQ(pending->outcome(), ConfirmationOutcome::approved);
        EXPECT_EQ(pending->chosen_certificate(), c.id);
        const auto unlocks = catalog->unlocks();
        ASSERT_EQ(unlocks.size(), before + 2);
        EXPECT_EQ(unlocks[before].secret, "errado");
        EXPECT_FALSE(unlocks[before].remember);  // the box as it was then: off
        EXPECT_EQ(unlocks[before + 1].secret, c.right);
        EXPECT_EQ(unlocks[before + 1].remember, c.remember);
        // The secret the dialog handed over still opens the signature the service makes next.
        EXPECT_NO_THROW(catalog->signer_for(c.id));
    }
}

TEST_F(CertificateSetGuiTest, EmptySecretIsNotTriedAndKeepsTheDialogOpen) {
    dialogs.answer_signature([&](SignatureDialog& d) {
        approve_after_delay(d, clock);
        spin_events(50ms);
        EXPECT_TRUE(d.isVisible());
        // The message names what is missing instead of reporting a wrong secret, and the empty
        // list of unlocks at the end shows that the catalog was not consulted.
        EXPECT_EQ(d.chooser()->result_label()->text(),
                  QStringLiteral("Digite a senha do arquivo."));
        // The dialog stays open after the refused "Sim", so it needs an answer here; without one,
        // ask would wait for nothing.
        decline(d);
    });
    const auto pending = ask(request({joao}, joao, true));
    EXPECT_EQ(pending->outcome(), ConfirmationOutcome::declined);
    EXPECT_TRUE(catalog->unlocks().empty());
}

TEST_F(CertificateSetGuiTest, PinPadShowsTheReaderTextAndOpensWithoutATypedSecret) {
    dialogs.answer_signature([&](SignatureDialog& d) {
        EXPECT_TRUE(d.chooser()->secret_field()->isHidden());
        EXPECT_FALSE(d.chooser()->pin_pad_label()->isHidden());
        // The remember box is offered although nothing is typed on screen: keeping the token open
        // doesn't depend on where its PIN is entered.
        EXPECT_FALSE(d.chooser()->remember_box()->isHidden());
        EXPECT_TRUE(d.text().contains(QStringLiteral("\nDigite o PIN no teclado do leitor.")));
        approve_after_delay(d, clock);
    });
    const auto pending = ask(request({pad}, pad, true));
    EXPECT_EQ(pending->outcome(), ConfirmationOutcome::approved);
    EXPECT_EQ(pending->chosen_certificate(), pad);
    ASSERT_EQ(catalog->unlocks().size(), 1u);
    // The catalog is still asked to unlock, with an empty secret. For a file an empty secret stops
    // the approval, so the two cases must be kept apart in the dialog.
    EXPECT_EQ(catalog->unlocks()[0].secret, "");
}

TEST_F(CertificateSetGuiTest, ListingQuestionSavesTheOriginOnlyOnSim) {
    const std::string origin = "https://lista.example";
    struct Case {
        bool yes;
    };
    // The refusal comes first because both passes share the settings. After an approval the origin
    // would already be stored, and the check that "Não" saves nothing could not hold.
    for (const Case& c : {Case{false}, Case{true}}) {
        SCOPED_TRACE(c.yes);
        // Forgets the dialogs of the previous pass, so that the count of one and the index 0 below
        // refer to this question.
        dialogs.clear_shown();
        dialogs.answer_signature([&](SignatureDialog& d) {
            EXPECT_TRUE(d.yes_button()->isVisible());
            // A listing question has no document, so there is nothing for the view button to open.
            EXPECT_FALSE(d.view_button()->isVisible());
            if (c.yes) {
                approve_after_delay(d, clock);
            } else {
                decline(d);
            }
        });
        ConfirmationRequest r;
        r.kind = ConfirmationKind::certificate_listing;
        r.request_id = "l1";
        r.origin = origin;
        const auto pending = ask(r);
        EXPECT_EQ(pending->outcome(),
                  c.yes ? ConfirmationOutcome::approved : ConfirmationOutcome::declined);
        ASSERT_EQ(dialogs.shown().size(), 1u);
        EXPECT_EQ(dialogs.shown()[0].text,
                  QStringLiteral("Permitir que https://lista.example veja os seus certificados "
                                 "(nome, CPF/CNPJ)?"));
        EXPECT_EQ(cfg.certificates.listing_origins.contains(origin), c.yes);
        // Reads the file back into a separate object: the check on cfg covers memory alone, and
        // the permission has to survive a restart.
        Settings saved;
        load_settings(saved);
        EXPECT_EQ(saved.certificates.listing_origins.contains(origin), c.yes);
    }
}

TEST_F(CertificateSetGuiTest, ListingQuestionWithoutSettingsIsDeclined) {
    SignatureDialogOptions options;
    options.clock = clock.function();
    // Set up by hand because ask passes &cfg. Here that argument is left out, so the confirmer has
    // no settings in which to store the permission.
    cfg.set_confirm_callback(make_signature_confirmer(&window, dialogs, options));
    dialogs.answer_signature([&](SignatureDialog& d) { approve_after_delay(d, clock); });
    ConfirmationRequest r;
    r.kind = ConfirmationKind::certificate_listing;
    r.origin = "https://sem.example";
    auto pending =
        std::make_shared<PendingConfirmation>(r, PendingConfirmation::Clock::now() + 20s);
    cfg.confirmations.submit(pending);
    ASSERT_TRUE(wait_until([&] { return pending->settled(); }));
    // The user pressed "Sim", but a permission that can't be recorded is not granted, so the page
    // gets a refusal.
    EXPECT_EQ(pending->outcome(), ConfirmationOutcome::declined);
    EXPECT_FALSE(cfg.certificates.listing_origins.contains("https://sem.example"));
}

TEST_F(CertificateSetGuiTest, SitesPanelRevokesAnOriginAllowedToList) {
    // The two origins are listed in the order they were allowed: "um" stays before "dois", which
    // would come first alphabetically.
    allow_certificate_listing(cfg, "https://um.example");
    allow_certificate_listing(cfg, "https://dois.example");
    AllowedSitesPanel panel(nullptr, cfg, dialogs);
    QListWidget* list = panel.listing_list();
    ASSERT_EQ(list->count(), 2);
    EXPECT_EQ(list->item(0)->text(), QStringLiteral("https://um.example"));
    // With no row selected there is nothing to revoke, so the button is off until one is chosen.
    EXPECT_FALSE(panel.revoke_button()->isEnabled());
    list->setCurrentRow(0);
    EXPECT_TRUE(panel.revoke_button()->isEnabled());
    panel.revoke_button()->click();
    EXPECT_FALSE(cfg.certificates.listing_origins.contains("https://um.example"));
    ASSERT_EQ(list->count(), 1);
    EXPECT_EQ(list->item(0)->text(), QStringLiteral("https://dois.example"));
    // Both origins are looked up in the saved file: one must be gone, and the other shows that the
    // rest of the list was written back.
    Settings saved;
    load_settings(saved);
    EXPECT_FALSE(saved.certificates.listing_origins.contains("https://um.example"));
    EXPECT_TRUE(saved.certificates.listing_origins.contains("https://dois.example"));
    // A site allowed elsewhere (in a confirmation) appears without reopening the tab.
    allow_certificate_listing(cfg, "https://tres.example");
    // Nothing here refreshes the panel; it picks up the change by itself, so the test waits for
    // the count to go from 1 back to 2.
    EXPECT_TRUE(wait_until([&] { return list->count() == 2; }, 5s));
}

// The configuration tab's list.
class CertificateListTest : public CertificateSetGuiTest {
protected:
    CertificateListTest() {
        // The set is handed over before the panel is built, because a panel built over a state
        // without one hides itself.
        cfg.set_certificate_catalog(catalog);
        panel = std::make_unique<CertificateSetPanel>(nullptr, cfg, dialogs);
    }

    // Finds the row by selecting the entry, so calling it moves the panel's selection. Use it
    // after any check on what is selected.
    int row_of(const std::string& id) {
        panel->select(id);
        return panel->list()->indexOfTopLevelItem(panel->list()->currentItem());
    }

    std::unique_ptr<CertificateSetPanel> panel;
};

TEST_F(CertificateListTest, ShowsEveryCertificateWithTheDefaultMarkedAndTheDetailsOfTheSelected) {
    QTreeWidget* list = panel->list();
    ASSERT_EQ(list->topLevelItemCount(), 4);
    const QTreeWidgetItem* first = list->topLevelItem(0);
    EXPECT_EQ(first->text(0), QStringLiteral("★ MARIA DA SILVA (padrão)"));
    EXPECT_EQ(first->text(1), QStringLiteral("CPF 123.456.789-09"));
    EXPECT_EQ(first->text(2), QStringLiteral("e-CPF"));
    EXPECT_EQ(first->text(3), QStringLiteral("A1"));
    EXPECT_EQ(first->text(4), until(entry(maria)));
    const QTreeWidgetItem* company = list->topLevelItem(1);
    EXPECT_EQ(company->text(0), QStringLiteral("Empresa Teste Ltda"));
    EXPECT_EQ(company->text(1), QStringLiteral("CNPJ 12.345.678/0001-95"));
    EXPECT_EQ(company->text(2), QStringLiteral("e-CNPJ"));
    EXPECT_EQ(company->text(3), QStringLiteral("A3"));

    struct Case {
        std::string id;
        bool removable;
        bool can_be_default;
    };
    // The default can be neither removed nor made default again. A token can become the default
    // but isn't removed here, since it isn't a file the user added; another file allows both.
    for (const Case& c :
         {Case{maria, false, false}, Case{empresa, false, true}, Case{joao, true, true}}) {
        panel->select(c.id);
        EXPECT_EQ(panel->selected_id(), c.id);
        EXPECT_EQ(panel->remove_button()->isEnabled(), c.removable);
        EXPECT_EQ(panel->default_button()->isEnabled(), c.can_be_default);
    }
    panel->select(empresa);
    const QString details = panel->details_label()->text();
    // The holder line keeps the certificate's upper-case name while the company name has its own
    // line. Level and origin are separate too: this entry reads A1 as its level although it sits
    // in a token, shown as A3.
    for (const char* line : {"Titular: EMPRESA TESTE LTDA", "CNPJ: 12.345.678/0001-95",
                             "Razão social: Empresa Teste Ltda", "Responsável: Responsável Teste",
                             "CPF do responsável: 111.444.777-35", "Nível: A1",
                             "Tipo ICP-Brasil: e-CNPJ", "Origem: A3 — Token de teste"}) {
        EXPECT_TRUE(details.contains(QString::fromUtf8(line))) << line << "\n"
                                                               << details.toStdString();
    }
}

TEST_F(CertificateListTest, AddRemoveAndDefaultGoToTheSet) {
    const QString path = QStringLiteral("/tmp/cliente.pfx");
    // A wrong password: the reason is shown and nothing is listed.
    dialogs.answer_path(DialogKind::OpenFile, path);
    dialogs.answer_text(QStringLiteral("errada"));
    panel->add_button()->click();
    EXPECT_EQ(dialogs.shown_of(DialogKind::Error).size(), 1u);
    EXPECT_EQ(panel->list()->topLevelItemCount(), 4);

    // Tells the fake catalog which entry the next file yields and, in the last field, the password
    // that opens it.
    catalog->next_file({"Cliente Um", CertificateKind::pkcs12_file, CertificateAccess::open,
                        e_cnpj("11222333000181", "Cliente Um Ltda"), false, false, "certa"});
    dialogs.answer_path(DialogKind::OpenFile, path);
    dialogs.answer_text(QStringLiteral("certa"));
    panel->add_button()->click();
    const auto added = catalog->files_added();
    // The refused attempt is recorded too, so there are two entries and the successful one is at
    // index 1.
    ASSERT_EQ(added.size(), 2u);
    EXPECT_EQ(added[1], std::make_pair(std::string("/tmp/cliente.pfx"), std::string("certa")));
    ASSERT_EQ(panel->list()->topLevelItemCount(), 5);
    // A file just added becomes the current row, which is how its id is obtained on the line
    // after.
    EXPECT_EQ(panel->list()->currentItem()->text(0), QStringLiteral("Cliente Um Ltda"));
    const std::string cliente = panel->selected_id();

    // Cancelled file chooser: nothing asked further.
    dialogs.answer_path(DialogKind::OpenFile, std::nullopt);
    panel->add_button()->click();
    // The count stays at 2. No password answer is queued either, because a cancelled file chooser
    // ends the operation there.
    EXPECT_EQ(catalog->files_added().size(), 2u);

    // "Remover" asks first; "Não" keeps it.
    panel->select(cliente);
    dialogs.answer_yes_no(false);
    panel->remove_button()->click();
    // The click did reach the question, but "Não" must stop it before the catalog is told
    // anything.
    EXPECT_TRUE(catalog->removed().empty());
    dialogs.answer_yes_no(true);
    panel->remove_button()->click();
    EXPECT_EQ(catalog->removed(), std::vector<std::string>{cliente});
    EXPECT_EQ(panel->list()->topLevelItemCount(), 4);

    panel->select(joao);
    panel->default_button()->click();
    EXPECT_EQ(catalog->defaults_made(), std::vector<std::string>{joao});
    // The list is rebuilt with a new default, and the selection has to follow the id and not the
    // old row number.
    EXPECT_EQ(panel->selected_id(), joao);
    EXPECT_TRUE(panel->list()->currentItem()->text(0).startsWith(QStringLiteral("★ ")));
    EXPECT_FALSE(
        panel->list()->topLevelItem(row_of(maria))->text(0).startsWith(QStringLiteral("★")));
}

TEST_F(CertificateListTest, FollowsTheSetWhenItChanges) {
    panel->select(joao);
    const std::string token = catalog->put({"Token Novo",
                                            CertificateKind::token,
                                            CertificateAccess::needs_pin,
                                            {},
                                            false,
                                            false,
                                            "1"});
    // The panel hears of the change on its own and may rebuild later, in the event loop, so the
    // row count is waited for and not read at once.
    ASSERT_TRUE(wait_until([&] { return panel->list()->topLevelItemCount() == 5; }, 5s));
    EXPECT_EQ(panel->selected_id(), joao);  // the selection survives
    catalog->pull(token);
    catalog->pull(empresa);
    // One entry that was just added and one of the original four are withdrawn: 5 rows become 3.
    ASSERT_TRUE(wait_until([&] { return panel->list()->topLevelItemCount() == 3; }, 5s));

    // A file changed on disk is marked.
    CertificateSetGuiTest::catalog->put(
        {"Mudou", CertificateKind::pkcs12_file, CertificateAccess::changed, {}, false, false, ""});
    ASSERT_TRUE(wait_until([&] { return panel->list()->topLevelItemCount() == 4; }, 5s));
    // The new entry is the last of four rows. Its name carries the mark, so that a changed file
    // stands out without being selected.
    EXPECT_EQ(panel->list()->topLevelItem(3)->text(0), QStringLiteral("Mudou — alterado"));

    // Without a set the list is not shown.
    AgentState alone;
    CertificateSetPanel without(nullptr, alone, dialogs);
    EXPECT_TRUE(without.isHidden());
    EXPECT_FALSE(panel->isHidden());
}

// The sign-file tab's choice.
class SignFileChoiceTest : public CertificateSetGuiTest {
protected:
    // Only the name makes this source a PDF; its text is enough for a detached signature over
    // plain bytes. The output folder isn't created here, so the tab has to make it when it saves.
    SignFileChoiceTest() {
        source = dir.path() / "documento.pdf";
        write_file(source, as_bytes("%PDF-1.4 conteúdo"));
        out = dir.path() / "saida";
        cfg.set_certificate_catalog(catalog);
        tab = std::make_unique<SignFileTab>(nullptr, cfg, dialogs);
    }

    // Walks the rows until the tab reports the wanted id and leaves that row selected. If no row
    // matches, the failure is recorded and the last row stays selected, so what follows in the
    // test is not meaningful.
    void choose_in_tab(const std::string& id) {
        QComboBox* list = tab->certificate_list();
        for (int i = 0; i < list->count(); ++i) {
            list->setCurrentIndex(i);
            if (tab->chosen_certificate() == id) {
                return;
            }
        }
        ADD_FAILURE() << "not listed: " << id;
    }

    // Queue the answers to any prompt before calling this, as the click itself may ask for the
    // secret. The ASSERT at the end leaves only this helper; the calling test goes on after a
    // timeout.
    void sign(SignatureFormat format = SignatureFormat::cades) {
        tab->file_field()->setText(QString::fromStdString(source.string()));
        tab->folder_field()->setText(QString::fromStdString(out.string()));
        choose_format(*tab, format);
        tab->sign_button()->click();
        ASSERT_TRUE(wait_until([&] { return !tab->signing(); }));
    }

    // The certificate that signed the envelope, once OpenSSL has checked the signature.
    static X509Ptr signer_of(const Bytes& p7s) {
        // The BIO reads straight from the caller's buffer and makes no copy, so p7s has to live
        // until parsing is done.
        BioPtr in(BIO_new_mem_buf(p7s.data(), static_cast<int>(p7s.size())));
        std::unique_ptr<CMS_ContentInfo, OpenSslDeleter<CMS_ContentInfo_free>> cms(
            d2i_CMS_bio(in.get(), nullptr));
        // The signature is checked against the content inside the envelope, but the signer's chain
        // is not, because the test CA is in no store given here. CMS_BINARY keeps line endings
        // from being translated.
        if (!cms || CMS_verify(cms.get(), nullptr, nullptr, nullptr, nullptr,
                               CMS_NO_SIGNER_CERT_VERIFY | CMS_BINARY) != 1) {
            return nullptr;
        }
        // OpenSSL ties the signers to their certificates during CMS_verify, so this comes after
        // it. The stack belongs to the caller but its certificates belong to the envelope, hence
        // the copy with X509_dup and a free of the stack alone.
        STACK_OF(X509)* signers = CMS_get0_signers(cms.get());
        // An envelope with no signer or with several yields null, so a caller's null check also
        // covers the number of signatures.
        X509Ptr first(signers && sk_X509_num(signers) == 1 ? X509_dup(sk_X509_value(signers, 0))
                                                           : nullptr);
        sk_X509_free(signers);
        return first;
    }

    TempDir dir;
    fs::path source, out;
    std::unique_ptr<SignFileTab> tab;
};

TEST_F(SignFileChoiceTest, ListsTheUsableCertificatesWithTheDefaultPreselected) {
    catalog->put(
        {"Vencido", CertificateKind::pkcs12_file, CertificateAccess::open, {}, false, true, ""});
    catalog->put({"Alterado",
                  CertificateKind::pkcs12_file,
                  CertificateAccess::changed,
                  {},
                  false,
                  false,
                  ""});
    // The tab was built before these two entries were put, so it is asked to read the set again.
    tab->refresh_certificates();
    QComboBox* list = tab->certificate_list();
    EXPECT_FALSE(list->isHidden());
    ASSERT_EQ(list->count(), 4);  // neither the expired nor the changed one
    EXPECT_EQ(tab->chosen_certificate(), maria);
    EXPECT_EQ(list->currentText(), entry_summary(entry(maria)));

    AgentState alone;
    SignFileTab without(nullptr, alone, dialogs);
    // Without a set there is no list and the chosen id is empty, so the tab can still be used with
    // no catalog behind it.
    EXPECT_TRUE(without.certificate_list()->isHidden());
    EXPECT_TRUE(without.chosen_certificate().empty());
}

TEST_F(SignFileChoiceTest, SignsWithTheChosenCertificateAfterItsPassword) {
    struct Case {
        const char* what;
        std::string id;
        std::optional<QString> typed;  // nullopt: no prompt expected
        bool remember;
    };
    for (const Case& c : {Case{"the open default", maria, std::nullopt, false},
                          Case{"a file and its password", joao, QStringLiteral("segredo"), false},
                          Case{"a token, remembered", empresa, QStringLiteral("1234"), true}}) {
        SCOPED_TRACE(c.what);
        // Each pass writes the same file name, so the folder is removed to make sure the envelope
        // read below comes from this pass.
        fs::remove_all(out);
        dialogs.clear_shown();
        // The catalog's records grow over the three cases, so each is measured against its own
        // starting point.
        const std::size_t unlocks_before = catalog->unlocks().size();
        const std::size_t releases_before = catalog->releases().size();
        choose_in_tab(c.id);
        // The open default gets no queued answer, as no prompt should appear; its unchanged unlock
        // count below confirms that.
        if (c.typed) {
            dialogs.answer_certificate_secret(c.typed, c.remember);
        }
        sign();
        ASSERT_EQ(dialogs.shown_of(DialogKind::Information).size(), 1u);
        const Bytes p7s = read_file(out / "documento.pdf.p7s");
        const X509Ptr signer = signer_of(p7s);
        ASSERT_NE(signer, nullptr);
        // X509_cmp gives 0 for equal certificates. The comparison is with the catalog's own, so
        // signing with the default in place of the chosen one would be caught.
        EXPECT_EQ(X509_cmp(signer.get(), catalog->certificate(c.id)), 0);
        const auto unlocks = catalog->unlocks();
        if (c.typed) {
            ASSERT_EQ(unlocks.size(), unlocks_before + 1);
            EXPECT_EQ(unlocks.back().id, c.id);
            EXPECT_EQ(unlocks.back().secret, c.typed->toStdString());
            EXPECT_EQ(unlocks.back().remember, c.remember);
        } else {
            EXPECT_EQ(unlocks.size(), unlocks_before);
        }
        // One release follows every signature, including the one by the open default, which needed
        // no unlock.
        ASSERT_EQ(catalog->releases().size(), releases_before + 1);
        EXPECT_EQ(catalog->releases().back(), c.id);
    }
}

TEST_F(SignFileChoiceTest, APdfIsSignedInPlaceWithTheChosenCertificateWithoutAFolder) {
    // The fixture's text is no complete PDF, and a PAdES signature is written into the document's
    // structure, so a real one takes its place.
    write_file(source, as_bytes(one_file_pdf()));
    choose_in_tab(joao);
    dialogs.answer_certificate_secret(QStringLiteral("segredo"));
    // An empty path leaves the folder field blank, and the result then goes beside the source:
    // documento.pdf gives documento-assinado.pdf in the same folder.
    out.clear();
    sign(SignatureFormat::pades);
    const fs::path written = dir.path() / "documento-assinado.pdf";
    const auto saved = dialogs.shown_of(DialogKind::Information);
    ASSERT_EQ(saved.size(), 1u) << (dialogs.shown().empty()
                                        ? std::string()
                                        : dialogs.shown().back().text.toStdString());
    EXPECT_EQ(saved[0].text,
              QStringLiteral("Arquivo guardado:\n") + QString::fromStdString(written.string()));
    // The source is read after signing and compared with the new file, and the signer's common
    // name must be that of the chosen certificate.
    expect_signed_pdf(read_file(source), written, 1, {"Common Name: João Souza"});
    const auto unlocks = catalog->unlocks();
    ASSERT_EQ(unlocks.size(), 1u);
    EXPECT_EQ(unlocks[0].id, joao);
    ASSERT_EQ(catalog->releases().size(), 1u);
    EXPECT_EQ(catalog->releases().back(), joao);
}

TEST_F(SignFileChoiceTest, TheChosenCertificateIsTheOneTheHistoryRecords) {
    // The history file lies in a folder that doesn't exist yet, so recording the signature depends
    // on that folder being created.
    auto history = std::make_shared<SignatureHistory>(dir.path() / "dados" / "historico.jsonl");
    cfg.set_history(history);
    choose_in_tab(joao);
    dialogs.answer_certificate_secret(QStringLiteral("segredo"));
    sign();
    const std::optional<HistoryEntry> newest = history->newest();
    ASSERT_TRUE(newest.has_value());
    // The signature was started in the window and not by a page, so the entry has no origin.
    EXPECT_EQ(newest->origin, std::nullopt);
    EXPECT_EQ(newest->document, "documento.pdf");
    EXPECT_EQ(newest->outcome, HistoryOutcome::signed_ok);
    ASSERT_TRUE(newest->certificate.has_value());
    // João is not the default, so this would read Maria's name if the history took the default
    // instead of the choice.
    EXPECT_EQ(newest->certificate->holder, "João Souza");
}

TEST_F(SignFileChoiceTest, PinPadReaderIsAskedForOnScreenWhileItOpens) {
    choose_in_tab(pad);
    sign();
    const auto waits = dialogs.shown_of(DialogKind::Waiting);
    // No secret prompt was queued: the one sign of the unlock on screen is this waiting message,
    // which tells the user to go to the reader.
    ASSERT_EQ(waits.size(), 1u);
    EXPECT_EQ(waits[0].text, QStringLiteral("Digite o PIN no teclado do leitor."));
    ASSERT_EQ(catalog->unlocks().size(), 1u);
    EXPECT_EQ(catalog->unlocks()[0].secret, "");
    const X509Ptr signer = signer_of(read_file(out / "documento.pdf.p7s"));
    ASSERT_NE(signer, nullptr);
    EXPECT_EQ(X509_cmp(signer.get(), catalog->certificate(pad)), 0);
}

TEST_F(SignFileChoiceTest, WrongOrCancelledPasswordSignsNothing) {
    choose_in_tab(joao);
    dialogs.answer_certificate_secret(QStringLiteral("errado"));
    sign();
    const auto errors = dialogs.shown_of(DialogKind::Error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].text, QString::fromUtf8(FakeCatalog::WRONG_SECRET));
    // The wrong password stops the work before a signer is even requested, so there is nothing to
    // undo and no file to remove.
    EXPECT_TRUE(catalog->signers_asked().empty());
    EXPECT_FALSE(fs::exists(out / "documento.pdf.p7s"));

    dialogs.clear_shown();
    dialogs.answer_certificate_secret(std::nullopt);
    // The steps of sign() are repeated without its wait: a cancelled prompt must end the attempt
    // within the click, so signing() is already false on the next line.
    tab->file_field()->setText(QString::fromStdString(source.string()));
    tab->folder_field()->setText(QString::fromStdString(out.string()));
    tab->sign_button()->click();
    EXPECT_FALSE(tab->signing());
    // Still the one unlock from the wrong password; cancelling sends nothing to the catalog.
    EXPECT_EQ(catalog->unlocks().size(), 1u);
    EXPECT_FALSE(fs::exists(out / "documento.pdf.p7s"));
}

TEST_F(CertificateSetGuiTest, StatusTabAndTrayNameTheDefault) {
    cfg.set_certificate_catalog(catalog);
    StatusTab tab(nullptr, cfg);
    EXPECT_FALSE(tab.default_label()->isHidden());
    EXPECT_EQ(tab.default_label()->text(),
              QStringLiteral("Padrão:      MARIA DA SILVA (CPF 123.456.789-09)"));
    // The default is changed in the catalog alone, so the label follows only once refresh() is
    // called.
    catalog->make_default(empresa);
    tab.refresh();
    EXPECT_EQ(tab.default_label()->text(),
              QStringLiteral("Padrão:      Empresa Teste Ltda (CNPJ 12.345.678/0001-95)"));

    ServiceStatus status;
    EXPECT_EQ(
        tray_tooltip(status.snapshot(), default_certificate_text(*catalog)),
        tray_tooltip(status.snapshot()) +
            QStringLiteral("\nCertificado padrão: Empresa Teste Ltda (CNPJ 12.345.678/0001-95)"));
    // An empty default adds neither the line nor its line break, so the tooltip equals the one
    // built without that argument.
    EXPECT_EQ(tray_tooltip(status.snapshot(), QString()), tray_tooltip(status.snapshot()));

    AgentState alone;
    StatusTab without(nullptr, alone);
    EXPECT_TRUE(without.default_label()->isHidden());
}

}  // namespace
}  // namespace quorvel::test
