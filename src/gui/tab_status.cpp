/*
 * Builds the read-only status page and keeps it current. The constructor fills three groups with
 * labels, and schedule_refresh then runs refresh and arms a single-shot timer for the next round,
 * so the page polls cfg_ instead of being notified. refresh writes the address, service and uptime
 * rows itself and leaves the rest to show_certificate, show_default and show_last_sign. The last
 * signature comes from the newest history entry when there is a history, and from the snapshot of
 * cfg_.stats otherwise.
 */
#include "gui/tab_status.hpp"

#include "core/time_text.hpp"
#include "crypto/certificate.hpp"
#include "crypto/signer.hpp"
#include "gui/certificate_text.hpp"
#include "gui/gui_support.hpp"
#include "gui/history_model.hpp"
#include "gui/scrollable.hpp"
#include "state/agent_state.hpp"
#include "state/certificate_catalog.hpp"

#include <QGroupBox>
#include <QLabel>
#include <QTimer>
#include <QVBoxLayout>

#include <chrono>
#include <cmath>
#include <filesystem>

namespace quorvel {
namespace {

QString file_name_of(const std::string& path) {
    return qstr(std::filesystem::path(path).filename().string());
}

}  // namespace

// Maps a snapshot to text and tone without touching a widget. The host counts only while the
// service listens, so the tray can pass an empty one for a stopped service.
ServiceLine service_line(const ServiceStatus::Snapshot& status, const std::string& host) {
    switch (status.state) {
        case ServiceStatus::State::listening:
            // Other loopback names than 127.0.0.1 may reach the service on one address family
            // only; the tab does not vouch for them.
            if (host == "127.0.0.1") {
                return {QStringLiteral("● Ativo"), TextTone::ok};
            }
            return {QStringLiteral("● Desconhecido"), TextTone::warning};
        case ServiceStatus::State::starting:
            return {QStringLiteral("● Iniciando"), TextTone::warning};
        case ServiceStatus::State::stopped:
            break;
    }
    if (status.reason.empty()) {
        return {QStringLiteral("● Parado"), TextTone::error};
    }
    return {QStringLiteral("● Parado (%1)").arg(qstr(clean_text(status.reason))), TextTone::error};
}

double system_wall_clock() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

QString format_uptime(long long seconds) {
    // The system clock can be set back while the program runs, which makes the difference of two
    // readings negative. Unclamped, that would put minus signs into the fields, as -5 % 60 is -5.
    if (seconds < 0) {
        seconds = 0;
    }
    // 3725 seconds give 3725 / 3600 = 1, 62 % 60 = 2 and 3725 % 60 = 5, shown as 01:02:05.
    return QStringLiteral("%1:%2:%3")
        .arg(seconds / 3600, 2, 10, QLatin1Char('0'))
        .arg((seconds / 60) % 60, 2, 10, QLatin1Char('0'))
        .arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

// start_time_ is read through the member clock_, because the parameter has been moved from by
// then. This relies on clock_ being declared before start_time_, since members are initialised in
// declaration order. The uptime counts from the construction of the tab, not from the moment the
// service began to listen.
StatusTab::StatusTab(QWidget* parent, AgentState& cfg, WallClock clock)
    : QWidget(parent), cfg_(cfg), clock_(std::move(clock)), start_time_(clock_()) {
    QVBoxLayout* content = make_scrolling_content(this);

    // Takes the addresses of the label members, so one call creates the labels and sets the
    // pointers. List order is row order, and the group, as parent, deletes the labels.
    auto make_group = [&](const QString& title, int space_below,
                          std::initializer_list<QLabel**> labels) {
        auto* group = new QGroupBox(title);
        auto* column = new QVBoxLayout(group);
        column->setContentsMargins(8, 8, 8, 8);
        for (QLabel** label : labels) {
            *label = new QLabel(group);
            (*label)->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
            (*label)->setTextInteractionFlags(Qt::TextSelectableByMouse);
            // Names come from pages and certificates: never read as markup.
            (*label)->setTextFormat(Qt::PlainText);
            // The texts pad their captions with blanks so that the values share one column.
            use_fixed_pitch_font(*label);
            column->addWidget(*label);
        }
        content->addWidget(group);
        content->addSpacing(space_below);
    };
    make_group(QStringLiteral(" Servidor HTTP "), 10,
               {&address_, &server_status_, &uptime_, &requests_});
    make_group(QStringLiteral(" Certificado "), 10,
               {&origin_, &holder_, &expiry_, &cert_status_, &default_});
    default_->hide();
    make_group(QStringLiteral(" Última Assinatura "), 0,
               {&site_, &document_, &time_, &result_, &history_failure_});
    site_->hide();
    history_failure_->setWordWrap(true);
    history_failure_->hide();

    time_->setToolTip(
        QStringLiteral("Hora local deste computador, com a diferença do fuso em relação a UTC."));
    document_->setText(QStringLiteral("Documento:  —"));
    time_->setText(QStringLiteral("Horário:    —"));
    result_->setText(QStringLiteral("Resultado:  —"));

    // Has to come last: the first refresh runs at once, inside the constructor, and writes through
    // the label pointers that make_group has set.
    schedule_refresh();
}

void StatusTab::schedule_refresh() {
    // The next round is armed after this one has ended, so a slow refresh delays its successor and
    // rounds do not pile up.
    guard_event_handler("refresh", [this] { refresh(); });
    // With the tab as context, a pending call is dropped when the tab is destroyed.
    QTimer::singleShot(REFRESH_MS, this, [this] { schedule_refresh(); });
}

void StatusTab::refresh() {
    address_->setText(QStringLiteral("Endereço:    http://%1:%2")
                          .arg(qstr(cfg_.server.host))
                          .arg(cfg_.server.port));
    const ServiceLine service = service_line(cfg_.service_status.snapshot(), cfg_.server.host);
    server_status_->setText(QStringLiteral("Status:      ") + service.text);
    set_text_tone(server_status_, service.tone);
    const auto elapsed = static_cast<long long>(std::trunc(clock_() - start_time_));
    uptime_->setText(QStringLiteral("Uptime:      ") + format_uptime(elapsed));

    show_certificate();
    show_default();
    show_last_sign();
}

// Tells two cases apart: without a catalog the row is hidden, while a catalog without a default
// keeps the row and shows a dash.
void StatusTab::show_default() {
    const auto catalog = cfg_.certificate_catalog();
    const QString text = catalog ? default_certificate_text(*catalog) : QString();
    default_->setVisible(catalog != nullptr);
    default_->setText(QStringLiteral("Padrão:      ") +
                      (text.isEmpty() ? QStringLiteral("—") : text));
}

void StatusTab::show_certificate() {
    const auto signer = cfg_.active_signer();
    std::optional<CertificateInfo> info;
    if (signer && signer->certificate()) {
        try {
            info = describe_certificate(signer->certificate());
        } catch (const std::exception&) {
            // A certificate that cannot be described is shown as no certificate rather than
            // stopping the refresh cycle.
            info.reset();
        }
    }
    // Reached with no signer, with a signer that has no certificate, and after a failed
    // description. All four rows are reset so that nothing of an earlier certificate stays on
    // screen.
    if (!info) {
        origin_->setText(QStringLiteral("Origem:      —"));
        holder_->setText(QStringLiteral("Titular:     —"));
        expiry_->setText(QStringLiteral("Expiração:   —"));
        cert_status_->setText(QStringLiteral("Status:      Sem certificado"));
        set_text_tone(cert_status_, TextTone::muted);
        return;
    }

    QString origin;
    // The origin is taken from the configuration, not from the certificate, and a driver or file
    // path is cut to its file name.
    if (cfg_.cert.kind == CertificateKind::token) {
        origin = cfg_.cert.pkcs11_driver.empty()
                     ? QStringLiteral("Token A3")
                     : QStringLiteral("Token A3 (%1)").arg(file_name_of(cfg_.cert.pkcs11_driver));
    } else {
        origin = cfg_.cert.pfx_path.empty() ? QStringLiteral("(em memória)")
                                            : file_name_of(cfg_.cert.pfx_path);
    }
    origin_->setText(QStringLiteral("Origem:      ") + qstr(clean_text(ustr(origin))));
    holder_->setText(QStringLiteral("Titular:     ") + certificate_holder(*info));
    expiry_->setText(QStringLiteral("Expiração:   ") + certificate_valid_until(*info));
    show_certificate_validity(cert_status_, QStringLiteral("Status:      "), *info);
}

// Returns whether the history settles the last signature. An empty history also returns true, so
// show_last_sign does not fall back to the statistics then.
bool StatusTab::show_newest_entry() {
    const auto history = cfg_.history();
    site_->setVisible(history != nullptr);
    const std::optional<std::string> failure = history ? history->last_failure() : std::nullopt;
    // Handled before the early returns below, so a write failure shows even when there is no
    // entry, and the row disappears when there is no history.
    history_failure_->setVisible(failure.has_value());
    if (failure) {
        history_failure_->setText(QStringLiteral("⚠ ") + qstr(clean_text(*failure)));
        set_text_tone(history_failure_, TextTone::error);
    }
    if (!history) {
        return false;
    }
    const std::optional<HistoryEntry> newest = history->newest();
    if (!newest) {
        site_->setText(QStringLiteral("Site:       —"));
        document_->setText(QStringLiteral("Documento:  —"));
        time_->setText(QStringLiteral("Horário:    —"));
        result_->setText(QStringLiteral("Resultado:  —"));
        set_text_colour(result_, "black");
        return true;
    }
    site_->setText(QStringLiteral("Site:        ") +
                   qstr(shorten_middle(clean_text(newest->site()))));
    document_->setText(QStringLiteral("Documento:   ") +
                       qstr(shorten_middle(clean_text(newest->document))));
    time_->setText(QStringLiteral("Horário:     ") +
                   qstr(stats_local_text(std::chrono::system_clock::time_point(newest->time))));
    const QString outcome = history_outcome_text(*newest);
    // There is no default branch: an outcome without a case here would leave the label's previous
    // text and colour standing, so a new enumerator needs its own case.
    switch (newest->outcome) {
        case HistoryOutcome::signed_ok:
            result_->setText(QStringLiteral("Resultado:   ✅ ") + outcome);
            set_text_tone(result_, TextTone::ok);
            break;
        case HistoryOutcome::failed:
            result_->setText(QStringLiteral("Resultado:   ❌ ") + outcome);
            set_text_tone(result_, TextTone::error);
            break;
        case HistoryOutcome::declined:
        case HistoryOutcome::timed_out:
        case HistoryOutcome::abandoned:
            result_->setText(QStringLiteral("Resultado:   ⛔ ") + outcome);
            set_text_tone(result_, TextTone::warning);
            break;
    }
    return true;
}

void StatusTab::show_last_sign() {
    // Count and last signature come from one snapshot and so belong together. The count is shown
    // from here even when the history supplies the last signature.
    const auto [count, last] = cfg_.stats.snapshot();
    requests_->setText(QStringLiteral("Requisições: %1").arg(count));
    if (show_newest_entry()) {
        return;
    }
    if (!last) {
        time_->setToolTip(QStringLiteral(
            "Hora local deste computador, com a diferença do fuso em relação a UTC."));
        document_->setText(QStringLiteral("Documento:  —"));
        time_->setText(QStringLiteral("Horário:    —"));
        result_->setText(QStringLiteral("Resultado:  —"));
        set_text_colour(result_, "black");
        return;
    }
    document_->setText(QStringLiteral("Documento:   ") +
                       qstr(shorten_middle(clean_text(last->name))));
    time_->setText(QStringLiteral("Horário:     ") + qstr(last->time));
    if (last->ok) {
        result_->setText(QStringLiteral("Resultado:   ✅ Sucesso"));
        set_text_tone(result_, TextTone::ok);
    } else {
        result_->setText(QStringLiteral("Resultado:   ❌ Falha"));
        set_text_tone(result_, TextTone::error);
    }
}

}  // namespace quorvel
