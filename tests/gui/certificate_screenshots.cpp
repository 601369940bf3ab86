// Takes the README pictures of the user's set of certificates on Qt's offscreen platform: the
// configuration tab's list and the signature dialog with its chooser, drawn from a made-up set.
//
// Usage: certificate_screenshots OUTPUT_FOLDER

#include "crypto/openssl_util.hpp"
#include "fake_catalog.hpp"
#include "gui/certificate_chooser.hpp"
#include "gui/certificate_set_panel.hpp"
#include "gui/dialogs.hpp"
#include "gui/signature_dialog.hpp"
#include "gui_test_support.hpp"
#include "state/agent_state.hpp"

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QPixmap>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <cstdlib>
#include <iostream>
#include <string>

using namespace quorvel;
using namespace quorvel::test;

namespace {

// Renders the widget into a pixmap and lets the suffix of the name choose the image format. The
// folder has to exist already, since QPixmap::save creates none; a failed write comes back as
// false for the exit code.
bool save(QWidget& widget, const std::string& folder, const char* name) {
    const QString path = QString::fromStdString(folder + "/" + name);
    if (!widget.grab().save(path)) {
        std::cerr << "could not write " << path.toStdString() << "\n";
        return false;
    }
    std::cout << "saved " << path.toStdString() << "\n";
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: certificate_screenshots OUTPUT_FOLDER\n";
        return 2;
    }
    const std::string folder = argv[1];
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // Qt picks its platform as QApplication is constructed, so the variable is set before this
    // line. Its last argument, 0, keeps a value the caller already exported.
    QApplication app(argc, argv);
    ensure_bullet_password_style();

    // Each entry ends with the default flag, the expired flag and the secret that opens it, so the
    // first is the open default and the second a token whose PIN is 1234.
    auto catalog = std::make_shared<FakeCatalog>();
    const std::string maria =
        catalog->put({"MARIA DA CONCEICAO SOUZA:12345678909", CertificateKind::pkcs12_file,
                      CertificateAccess::open, e_cpf("12345678909"), true, false, ""});
    const std::string empresa =
        catalog->put({"SOUZA CONTABILIDADE LTDA:12345678000195", CertificateKind::token,
                      CertificateAccess::needs_pin,
                      e_cnpj("12345678000195", "Souza Contabilidade Ltda"), false, false, "1234"});
    catalog->put({"PADARIA BOM DIA LTDA:11222333000181", CertificateKind::pkcs12_file,
                  CertificateAccess::needs_password,
                  e_cnpj("11222333000181", "Padaria Bom Dia Ltda"), false, false, "x"});
    catalog->put({"OFICINA RAPIDA ME:44555666000199", CertificateKind::pkcs12_file,
                  CertificateAccess::changed, e_cnpj("44555666000199", "Oficina Rápida ME"), false,
                  false, "x"});

    AgentState cfg;
    cfg.set_certificate_catalog(catalog);
    ScriptedDialogs dialogs;

    QWidget tab;
    tab.setWindowTitle(QStringLiteral("quorvel"));
    auto* column = new QVBoxLayout(&tab);
    auto* panel = new CertificateSetPanel(&tab, cfg, dialogs);
    column->addWidget(panel);
    column->addStretch(1);
    tab.resize(640, 560);
    tab.show();
    // Selecting a row fills the details below the list, which would otherwise be missing from the
    // picture.
    panel->select(empresa);
    spin_events(std::chrono::milliseconds(200));
    bool ok = save(tab, folder, "certificados-lista.png");

    ConfirmationRequest request;
    request.origin = "https://app.example";
    request.display_name = "contrato-de-prestacao-de-servicos.pdf";
    const std::string content = "%PDF-1.4\n% Documento de exemplo.\n%%EOF\n";
    request.document = std::make_shared<const Bytes>(content.begin(), content.end());
    request.digest = sha256(*request.document);
    request.catalog = catalog;
    // The entry marked as changed appears in the list picture but is left out here, so three of
    // the four are offered.
    for (const CertificateEntry& entry : catalog->entries()) {
        if (entry.access != CertificateAccess::changed) {
            request.choices.push_back(entry);
        }
    }
    request.preselected_id = maria;
    SignatureDialog dialog(request, nullptr);
    dialog.show();
    // Moves off the open default to a row that needs a secret, so that the picture shows the
    // secret field, filled with the token's PIN.
    dialog.chooser()->choice_list()->setCurrentIndex(1);
    dialog.chooser()->secret_field()->setText(QStringLiteral("1234"));
    dialog.adjustSize();
    // No clock is injected into this dialog, so the arming delay has to pass in real time before
    // update_arming looks at it again.
    spin_events(std::chrono::milliseconds(1200));
    dialog.update_arming();
    // save stands before && so that the second picture is attempted even when the first failed;
    // either failure makes the exit code 1.
    ok = save(dialog, folder, "confirmation-dialog-chooser.png") && ok;
    dialog.chooser()->secret_field()->clear();
    dialog.reject();
    return ok ? 0 : 1;
}
