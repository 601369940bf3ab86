// Entry point of the quorvel desktop signing agent: start-up, the GUI event loop and shutdown.

#include "app/platform.hpp"
#include "app/single_instance.hpp"
#include "core/config.hpp"
#include "core/logging.hpp"
#include "core/version.hpp"
#include "crypto/openssl_util.hpp"
#include "crypto/signer.hpp"
#include "gui/app_support.hpp"
#include "gui/dialogs.hpp"
#include "gui/gui_support.hpp"
#include "gui/log_sink.hpp"
#include "gui/main_window.hpp"
#include "gui/preview_folder.hpp"
#include "gui/signature_confirm.hpp"
#include "gui/startup.hpp"
#include "gui/tab_config.hpp"
#include "gui/tray.hpp"
#include "pkcs11/pkcs11_drivers.hpp"
#include "server/server.hpp"
#include "signing/signer_service.hpp"
#include "state/agent_state.hpp"

#include <QApplication>
#include <QMetaObject>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QTabWidget>

#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace quorvel {
namespace {

// The "HTTPServer" thread. The process does not end before it has: shutdown joins it, so a
// request in hand is always finished.
class ServerThread {
public:
    ServerThread(AgentState& cfg, StopFlag& stop, std::chrono::system_clock::time_point started) {
        thread_ = std::thread([&cfg, &stop, started] {
            platform::name_this_thread("HTTPServer");
            try {
                run_server(cfg.server.host, cfg.server.port, cfg, stop, started);
            } catch (...) {
                // Reported outside the log on purpose: the window's log view never shows it.
                const std::string text = "Exception in thread HTTPServer:\n" +
                                         logging::format_trace(std::current_exception()) + "\n";
                std::fwrite(text.data(), 1, text.size(), stderr);
            }
        });
    }
    ServerThread(const ServerThread&) = delete;
    ServerThread& operator=(const ServerThread&) = delete;
    ~ServerThread() { join(); }

    void join() {
        if (thread_.joinable()) {
            thread_.join();
        }
    }

private:
    std::thread thread_;
};

// The command line: "--background" for the start at login, "--quit" for the installer, beside
// --help and --version.
struct Options {
    bool background = false;
    bool quit = false;
};

constexpr const char* USAGE = "Uso: quorvel [--background] [--quit] [--help] [--version]\n";
// How long "--quit" waits for the running agent to be through: its shutdown stops the service and
// closes a token's session, which a slow driver may take seconds over.
constexpr int QUIT_WAIT_MS = 15000;

// The options, or the exit status of a run that ends here (help, version, a wrong option).
std::optional<int> parse_options(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--background") {
            options.background = true;
        } else if (arg == "--quit") {
            options.quit = true;
        } else if (arg == "--help" || arg == "-h") {
            std::printf(
                "%s\n"
                "Agente de assinatura digital: assina documentos com o seu certificado ICP-Brasil\n"
                "a pedido de sites, sempre com a sua confirmação.\n\n"
                "  --background  inicia sem abrir a janela (o ícone na bandeja e o serviço\n"
                "                funcionam); a janela só aparece se for preciso configurar o\n"
                "                certificado\n"
                "  --quit        encerra o quorvel em execução e espera que ele termine (usado\n"
                "                pelo instalador antes de substituir os arquivos)\n"
                "  --help        mostra esta ajuda\n"
                "  --version     mostra a versão\n\n"
                "Se o quorvel já estiver em execução, a janela dele é trazida para a frente.\n",
                USAGE);
            return 0;
        } else if (arg == "--version") {
            std::printf("quorvel %s\n", PRODUCT_VERSION);
            return 0;
        } else {
            const bool option = arg.size() > 1 && arg.front() == '-';
            std::fprintf(stderr, "quorvel: %s: %s\n%sUse \"quorvel --help\" para ver as opções.\n",
                         option ? "opção desconhecida" : "argumento inesperado", argv[i], USAGE);
            return 2;
        }
    }
    return std::nullopt;
}

// "--quit": the running agent of this user and configuration is asked to quit, and waited for.
int quit_running_agent(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    switch (ask_running_agent_to_quit(instance_socket_path(config_path()), QUIT_WAIT_MS)) {
        case QuitOutcome::none_running:
            std::printf("quorvel: nenhum quorvel em execução.\n");
            return 0;
        case QuitOutcome::quit:
            std::printf("quorvel: o quorvel em execução foi encerrado.\n");
            return 0;
        case QuitOutcome::not_quit:
            break;
    }
    std::fprintf(stderr,
                 "quorvel: o quorvel em execução não se encerrou a tempo. Feche-o pelo ícone na "
                 "bandeja (\"Sair\") e tente de novo.\n");
    return 1;
}

int run(int argc, char** argv) {
    Options options;
    if (const auto status = parse_options(argc, argv, options)) {
        return *status;
    }
    if (options.quit) {
        return quit_running_agent(argc, argv);
    }

    // The configuration comes first: it holds the log level.
    std::unique_ptr<AgentState> cfg = load_config();
    // Opens the certificate and holds its password or PIN for this run.
    SignerService signers(*cfg);
    logging::setup_logging(cfg->logging.level);
    const auto log = logging::get("quorvel.main");
    log->info("quorvel.starting");
    // Before any certificate is opened and before other threads start: older PKCS#12 files need
    // OpenSSL's legacy provider in the process-wide library context.
    load_openssl_providers();
    // The further files are listed from their cache at once; tokens are watched on a thread of
    // the set's own, so listening is not held up by a slow driver.
    signers.start_certificate_set();

    // The health endpoint's uptime counts from here.
    StopFlag stop{false};
    const auto service_start = std::chrono::system_clock::now();

    platform::install_quit_signals();
    QApplication app(argc, argv);
    // The program ends when the main window is destroyed, not when the last window is hidden
    // (the window is hidden while the start-up prompts are open).
    QApplication::setQuitOnLastWindowClosed(false);
    install_portuguese_qt_texts();

    // One agent per user session. A later start (the menu while the one started at login runs)
    // brings the running agent's window to the front and ends, before it touches the port.
    SingleInstance instance(instance_socket_path(config_path()));
    switch (instance.claim()) {
        case SingleInstance::Claim::Listening:
            break;
        case SingleInstance::Claim::Handed:
            log->info("app.already_running shown=True");
            return 0;
        case SingleInstance::Claim::Unanswered:
            log->error("app.already_running shown=False");
            std::fprintf(stderr,
                         "quorvel: o quorvel já está em execução, mas não respondeu. "
                         "Feche-o pelo ícone na bandeja (\"Sair\") e abra-o de novo.\n");
            return 1;
        case SingleInstance::Claim::Unavailable:
            log->warn(
                "app.single_instance_unavailable path={}",
                instance.socket_path().isEmpty() ? "—" : instance.socket_path().toStdString());
            break;
    }

    // Copies of documents a run that died was showing; those another session still shows stay.
    remove_stale_previews(preview_base_folders());

    // Every signature request from here on is recorded, the service's and the sign-file tab's.
    cfg->set_history(std::make_shared<SignatureHistory>(default_history_path()));

    // The server listens, or fails, independently of everything that follows.
    ServerThread server(*cfg, stop, service_start);

    // The program's "drivers" folder holds driver modules offered before the system's; the
    // configuration tab's driver field consults it when the window is built.
    set_driver_data_dir(get_driver_data_dir());
    log->debug("app.runtime_dirs assets={} drivers={}", get_assets_dir().string(),
               (get_driver_data_dir() / "drivers").string());
    // Both outlive the window: every dialog of the window goes through `dialogs`, and the logs
    // tab hands its on-screen log handler to `log_handlers`.
    QtDialogs dialogs;
    LogHandlerList log_handlers;
    QPointer<MainWindow> window;
    QSystemTrayIcon* tray = nullptr;
    // A later start asked for the window: shown at once, or when start-up has shown it, if it is
    // not through yet (a start-up prompt then comes to the front instead).
    bool started_up = false;
    bool show_requested = false;
    QObject::connect(&instance, &SingleInstance::show_requested, &app, [&] {
        log->info("app.show_requested");
        if (window && started_up) {
            window->show_and_focus();
            return;
        }
        show_requested = true;
        if (QWidget* prompt = QApplication::activeModalWidget()) {
            prompt->raise();
            prompt->activateWindow();
        }
    });
    try {
        // The main window, hidden before it is ever drawn: the start-up prompts come first.
        window = new MainWindow(signers, dialogs, log_handlers);
        window->hide();
        QObject::connect(window, &QObject::destroyed, &app, &QCoreApplication::quit);

        // Safe from any thread: the tray icon and the window are only touched on the GUI thread,
        // by the posted call (the icon is a child of the window, so it lives while the window
        // does).
        auto quit_application = [&stop, &log, window](QSystemTrayIcon* tray_icon) {
            log->info("app.quit_requested");
            stop.store(true);
            QMetaObject::invokeMethod(
                qApp,
                [window, tray_icon] {
                    if (window) {
                        if (tray_icon) {
                            tray_icon->hide();
                        }
                        window->hide();
                        window->deleteLater();
                    }
                },
                Qt::QueuedConnection);
        };

        platform::route_quit_requests(
            app, [quit_application, &tray] { quit_application(tray); }, stop);
        // The installer, before it replaces the program's files.
        QObject::connect(&instance, &SingleInstance::quit_requested, &app,
                         [quit_application, &tray, &log] {
                             log->info("app.quit_from_later_start");
                             quit_application(tray);
                         });

        // From here on every signature requested over HTTP is put to the user.
        cfg->set_confirm_callback(make_signature_confirmer(window, dialogs, {}, cfg.get()));

        // The saved certificate's password or PIN prompt, while the window is still hidden.
        load_certificate_at_startup(signers, window, dialogs, log);

        // A quit requested while the prompt was open (SIGTERM) has destroyed the window already:
        // start-up ends here and shutdown follows.
        if (window) {
            // The configuration tab shows the certificate just opened once the loop runs.
            QPointer<ConfigTab> config_tab = window->tab_config();
            QMetaObject::invokeMethod(
                config_tab,
                [config_tab] {
                    guard_event_handler("sync_certificate_panel_if_loaded",
                                        [&] { config_tab->sync_certificate_panel_if_loaded(); });
                },
                Qt::QueuedConnection);

            // Show the window. Started at login (--background) it stays hidden unless the
            // certificate needs the user: configured but not opened (prompt cancelled, wrong
            // password, token missing), or a later start asked for it.
            if (!options.background || show_requested ||
                certificate_configured_but_inactive(*cfg)) {
                window->show_and_focus();
            }
            started_up = true;

            // The tray icon; the close button runs the same quit operation as its "Sair".
            tray = create_tray(window, quit_application, &cfg->service_status);
            window->set_on_window_close([quit_application, &tray] { quit_application(tray); });
            run_tray(tray);

            // Start-up is over: tests and scripts wait for this line.
            log->info("quorvel.ready http://{}:{}", cfg->server.host, cfg->server.port);

            // A certificate is configured but none is active: open on the configuration tab.
            if (certificate_configured_but_inactive(*cfg)) {
                window->notebook()->setCurrentIndex(0);
            }

            // The service could not listen (another program holds the port): said once, now,
            // rather than left for pages to fail against that other program. Binding takes
            // moments; the wait only covers a slow start of its thread.
            const ServiceStatus::Snapshot service =
                cfg->service_status.wait_started(std::chrono::seconds(5));
            if (service.state == ServiceStatus::State::stopped) {
                log->warn("server.not_listening reason={}", service.reason);
                QMetaObject::invokeMethod(
                    window,
                    [window, &dialogs, reason = service.reason] {
                        dialogs.error(
                            window, QStringLiteral("quorvel — Serviço parado"),
                            QStringLiteral("O serviço de assinatura está parado: %1.\n\n"
                                           "Nenhuma página poderá pedir assinaturas. Feche o "
                                           "outro programa e abra o quorvel novamente.")
                                .arg(qstr(reason)));
                    },
                    Qt::QueuedConnection);
            }
        }
    } catch (...) {
        // A failed start-up step must not leave the server thread running.
        stop.store(true);
        throw;
    }

    // The event loop, until the window is destroyed.
    std::exception_ptr loop_failure;
    if (window) {
        try {
            QApplication::exec();
        } catch (...) {
            loop_failure = std::current_exception();
        }
    }

    // Shutdown.
    signers.forget_secrets();
    if (auto signer = cfg->active_signer()) {
        try {
            signer->close();
        } catch (...) {
            log->debug(logging::with_trace("app.loader_close_failed", std::current_exception()));
        }
    }
    stop.store(true);
    log->info("quorvel.shutdown");
    if (loop_failure) {
        std::rethrow_exception(loop_failure);
    }
    server.join();
    return 0;
}

}  // namespace
}  // namespace quorvel

int main(int argc, char** argv) {
    quorvel::platform::attach_parent_console();
    // Before anything reads a secret, or starts a thread.
    quorvel::platform::keep_memory_private();
    try {
        return quorvel::run(argc, argv);
    } catch (const std::exception& e) {
        const std::string text = "quorvel: " + quorvel::logging::format_trace(e) + "\n";
        std::fwrite(text.data(), 1, text.size(), stderr);
        return 1;
    }
}
