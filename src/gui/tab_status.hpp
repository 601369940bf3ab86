#pragma once

#include "gui/gui_support.hpp"
#include "state/service_status.hpp"

#include <QWidget>

#include <functional>
#include <string>

class QLabel;

namespace quorvel {

class AgentState;

// Wall-clock time in seconds; tests pass their own to control the uptime shown.
using WallClock = std::function<double()>;
double system_wall_clock();

// "HH:MM:SS" of whole seconds; hours are not capped (360000 s is 100:00:00).
QString format_uptime(long long seconds);

// The service's state as the Status tab and the tray show it: "● Ativo" only while the socket
// listens; "● Parado (porta 65432 em uso por outro programa)" when it could not.
struct ServiceLine {
    QString text;
    TextTone tone;
};
ServiceLine service_line(const ServiceStatus::Snapshot& status, const std::string& host);

// Read-only dashboard of the server address, uptime, signature count, active certificate and
// last signature (the newest entry of the history when there is one), redrawn every 2 seconds
// from the shared state.
class StatusTab : public QWidget {
    Q_OBJECT

public:
    static constexpr int REFRESH_MS = 2000;

    StatusTab(QWidget* parent, AgentState& cfg, WallClock clock = system_wall_clock);

    // Recomputes every label from the shared state.
    void refresh();

    QLabel* address_label() const { return address_; }
    QLabel* server_status_label() const { return server_status_; }
    QLabel* uptime_label() const { return uptime_; }
    QLabel* requests_label() const { return requests_; }
    QLabel* origin_label() const { return origin_; }
    QLabel* holder_label() const { return holder_; }
    QLabel* expiry_label() const { return expiry_; }
    QLabel* cert_status_label() const { return cert_status_; }
    // The default of the user's set of certificates (holder and CPF/CNPJ); hidden without a set.
    QLabel* default_label() const { return default_; }
    // The site that asked for the newest entry of the history; hidden without a history.
    QLabel* site_label() const { return site_; }
    QLabel* document_label() const { return document_; }
    QLabel* time_label() const { return time_; }
    QLabel* result_label() const { return result_; }
    // Why the history could not be written; hidden while it can.
    QLabel* history_failure_label() const { return history_failure_; }

private:
    void schedule_refresh();
    void show_certificate();
    void show_default();
    void show_last_sign();
    // "Última Assinatura" from the newest entry of the history; false without a history.
    bool show_newest_entry();

    AgentState& cfg_;
    WallClock clock_;
    double start_time_;
    QLabel* address_ = nullptr;
    QLabel* server_status_ = nullptr;
    QLabel* uptime_ = nullptr;
    QLabel* requests_ = nullptr;
    QLabel* origin_ = nullptr;
    QLabel* holder_ = nullptr;
    QLabel* expiry_ = nullptr;
    QLabel* cert_status_ = nullptr;
    QLabel* default_ = nullptr;
    QLabel* document_ = nullptr;
    QLabel* time_ = nullptr;
    QLabel* result_ = nullptr;
    QLabel* site_ = nullptr;
    QLabel* history_failure_ = nullptr;
};

}  // namespace quorvel
