#pragma once

// The shared state of the running agent: the settings, the signing statistics of this run, the
// active signer and the signature confirmer.

#include "core/config.hpp"
#include "state/confirmation.hpp"
#include "state/service_status.hpp"
#include "state/signature_history.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace quorvel {

class Signer;

struct LastSign {
    std::string name;
    std::string time;
    bool ok = false;
};

// Signing statistics of this run; both operations hold the mutex for their whole duration.
class Stats {
public:
    void record_sign(const std::string& name, const std::string& time_str, bool ok);
    std::pair<long long, std::optional<LastSign>> snapshot() const;

private:
    mutable std::mutex mutex_;
    long long request_count_ = 0;
    std::optional<LastSign> last_sign_;
};

// The signature confirmer: puts each request to the user when its turn comes (see
// ConfirmationQueue::Presenter).
using ConfirmCallback = ConfirmationQueue::Presenter;

// The whole shared state of the agent, created once at start-up and shared by reference.
class AgentState : public Settings {
public:
    Stats stats;
    // Signature requests waiting for the user, presented by the registered confirmer.
    ConfirmationQueue confirmations;
    // Whether the HTTP service listens, set by its thread.
    ServiceStatus service_status;

    AgentState() = default;
    AgentState(const AgentState&) = delete;
    AgentState& operator=(const AgentState&) = delete;

    // Replaces the active signer; does not close the previous one (its owner does).
    void set_active_signer(std::shared_ptr<Signer> loader);
    // The active signer, kept alive by the returned reference even if it is replaced meanwhile.
    std::shared_ptr<Signer> active_signer() const;

    // The user's set of certificates; null until the signing service registers it (and in tests
    // that sign with the active signer alone).
    void set_certificate_catalog(std::shared_ptr<CertificateCatalog> catalog);
    std::shared_ptr<CertificateCatalog> certificate_catalog() const;

    // The person's signature history; null in tests that keep none (then nothing is recorded).
    void set_history(std::shared_ptr<SignatureHistory> history);
    std::shared_ptr<SignatureHistory> history() const;

    // Registers the signature confirmer; without one every request is declined.
    void set_confirm_callback(ConfirmCallback callback);

private:
    mutable std::mutex shared_mutex_;
    std::shared_ptr<Signer> loader_;
    std::shared_ptr<CertificateCatalog> catalog_;
    std::shared_ptr<SignatureHistory> history_;
};

// A new state with every default, then the settings of config.toml (see load_settings).
std::unique_ptr<AgentState> load_config();
// Writes the persisted settings of the state to config.toml (see save_settings).
void save_config(const AgentState& cfg);

}  // namespace quorvel
