// Takes the README picture of the "Histórico" tab on Qt's offscreen platform: the window at its
// default size, drawn from a made-up history of the last days with one entry selected.
//
// Usage: history_screenshot OUTPUT_FOLDER

#include "gui/main_window.hpp"
#include "gui/tab_history.hpp"
#include "gui_test_support.hpp"
#include "signing/signer_service.hpp"
#include "state/agent_state.hpp"
#include "support/test_pki.hpp"

#include <QApplication>
#include <QPixmap>
#include <QTabWidget>
#include <QTableView>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

using namespace quorvel;
using namespace quorvel::test;
using namespace std::chrono;

namespace {

// One row of the table in main, holding what is chosen by hand; entry_of works out the id, the
// size and the hashes.
struct MadeUp {
    minutes ago;
    const char* origin;  // null: the sign-file tab
    const char* document;
    int certificate;  // 0 Maria, 1 the company, 2 none
    HistoryOutcome outcome;
    SignatureFormat format;
};

// Builds the entry for the row at place n, which sets the rows apart: n = 2 gives the id req-2,
// the size 48,213 + 2 × 7,919 = 64,051 and a 2 as the third digit of the hash.
HistoryEntry entry_of(const MadeUp& m, sys_time<milliseconds> now, int n) {
    HistoryEntry e;
    e.time = now - m.ago;
    e.request_id = m.origin ? "req-" + std::to_string(n) : "";
    if (m.origin) {
        e.origin = m.origin;
    }
    e.document = m.document;
    e.size = 48'213 + static_cast<std::uint64_t>(n) * 7'919;
    e.sha256 = "3f9a1c0e7b2d4f68a5e19c3b70d2e84f1a6c9b0357de28f4c1b6a9e0d3f7c251";
    // The remainder by 60 keeps the index inside the 64 digits, so the hash keeps its length while
    // the eight rows get different ones.
    e.sha256[static_cast<std::size_t>(n % 60)] = "0123456789abcdef"[n % 16];
    e.format = m.format;
    if (m.certificate == 0) {
        e.certificate =
            HistoryCertificate{std::string(64, 'a'), "MARIA DA CONCEICAO SOUZA", "12345678909", ""};
    } else if (m.certificate == 1) {
        e.certificate = HistoryCertificate{std::string(64, 'b'), "SOUZA CONTABILIDADE LTDA",
                                           "12345678909", "12345678000195"};
    }
    e.outcome = m.outcome;
    if (m.outcome == HistoryOutcome::failed) {
        e.error_code = "TOKEN_REMOVED";
    }
    // A second hash goes with a signed PAdES entry alone; the other entries leave the field unset.
    if (m.outcome == HistoryOutcome::signed_ok && m.format == SignatureFormat::pades) {
        e.signed_sha256 = "9b04e7d1c2a35f86e0d4b7a91c3f5e2d8a6b0c4f7e19d3a5b2c8e6f0a4d7b193";
    }
    return e;
}

}  // namespace

// Exits with 0 when the picture is saved, 2 on a wrong number of arguments and 1 when the history,
// the tab or the picture fails.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: history_screenshot OUTPUT_FOLDER\n";
        return 2;
    }
    const std::string folder = argv[1];
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // Qt reads the platform variable while the application is built, so it is set before this
    // line. Its last argument, 0, leaves a platform the caller has already chosen in place.
    QApplication app(argc, argv);

    TempDir dir;
    auto history = std::make_shared<SignatureHistory>(dir / "historico.jsonl");
    using F = SignatureFormat;
    using O = HistoryOutcome;
    // Oldest first, because the rows are appended in this order and the tab lists the last one on
    // top.
    const MadeUp made_up[] = {
        {minutes(9 * 24 * 60), "https://portal.prefeitura.example", "alvara-2026.pdf", 1,
         O::signed_ok, F::pades},
        {minutes(6 * 24 * 60), "https://app.example", "procuracao.pdf", 0, O::timed_out, F::cades},
        {minutes(5 * 24 * 60), "https://desconhecido.example", "fatura.pdf", 0, O::declined,
         F::cades},
        {minutes(3 * 24 * 60), nullptr, "balanco-2025.xlsx", 1, O::signed_ok, F::cades},
        {minutes(2 * 24 * 60), "https://app.example", "aditivo-contrato.pdf", 1, O::failed,
         F::pades},
        {minutes(26 * 60), "https://app.example", "nota-fiscal-1187.xml", 1, O::abandoned,
         F::cades_detached},
        {minutes(95), "https://cartorio.example.br", "escritura-imovel.pdf", 0, O::signed_ok,
         F::pades},
        {minutes(12), "https://app.example", "contrato-de-prestacao-de-servicos.pdf", 0,
         O::signed_ok, F::pades},
    };
    // Read once, so that the ages of all rows count from the same moment.
    const auto now = time_point_cast<milliseconds>(system_clock::now());
    // Numbers the rows and, after the loop, holds how many there are: the row count the tab has to
    // reach.
    int n = 0;
    for (const MadeUp& m : made_up) {
        if (!history->append(entry_of(m, now, n++))) {
            std::cerr << "could not write the made-up history\n";
            return 1;
        }
    }

    AgentState cfg;
    cfg.set_history(history);
    cfg.service_status.set_listening(65432);
    SignerService signers(cfg);
    ScriptedDialogs dialogs;
    LogHandlerList handlers;
    MainWindow window(signers, dialogs, handlers);
    window.notebook()->setCurrentWidget(window.tab_history());
    window.show();
    HistoryTab& tab = *window.tab_history();
    if (!wait_until([&] { return tab.model()->rowCount() == n && !tab.model()->loading(); })) {
        std::cerr << "the history tab did not show the made-up history\n";
        return 1;
    }
    // Row 0 is the newest entry, twelve minutes old.
    tab.table()->selectRow(0);
    // Gives pending layout and paint events time to run before the window is drawn.
    spin_events(milliseconds(300));
    const QString path = QString::fromStdString(folder + "/tab-historico.png");
    // The .png ending picks the format. The folder has to exist already, as saving does not create
    // it.
    if (!window.grab().save(path)) {
        std::cerr << "could not write " << path.toStdString() << "\n";
        return 1;
    }
    std::cout << "saved " << path.toStdString() << "\n";
    return 0;
}
