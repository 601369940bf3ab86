#include "state/agent_state.hpp"

namespace quorvel {

void Stats::record_sign(const std::string& name, const std::string& time_str, bool ok) {
    std::lock_guard lock(mutex_);
    ++request_count_;
    last_sign_ = LastSign{name, time_str, ok};
}

std::pair<long long, std::optional<LastSign>> Stats::snapshot() const {
    std::lock_guard lock(mutex_);
    return {request_count_, last_sign_};
}

void AgentState::set_active_signer(std::shared_ptr<Signer> loader) {
    std::shared_ptr<Signer> previous;
    {
        std::lock_guard lock(shared_mutex_);
        previous = std::exchange(loader_, std::move(loader));
    }
    // `previous` is released here, after the lock, so a reader never waits on a destructor.
}

std::shared_ptr<Signer> AgentState::active_signer() const {
    std::lock_guard lock(shared_mutex_);
    return loader_;
}

void AgentState::set_certificate_catalog(std::shared_ptr<CertificateCatalog> catalog) {
    std::lock_guard lock(shared_mutex_);
    catalog_ = std::move(catalog);
}

std::shared_ptr<CertificateCatalog> AgentState::certificate_catalog() const {
    std::lock_guard lock(shared_mutex_);
    return catalog_;
}

void AgentState::set_history(std::shared_ptr<SignatureHistory> history) {
    const std::lock_guard lock(shared_mutex_);
    history_ = std::move(history);
}

std::shared_ptr<SignatureHistory> AgentState::history() const {
    const std::lock_guard lock(shared_mutex_);
    return history_;
}

void AgentState::set_confirm_callback(ConfirmCallback callback) {
    confirmations.set_presenter(std::move(callback));
}

std::unique_ptr<AgentState> load_config() {
    auto cfg = std::make_unique<AgentState>();
    load_settings(*cfg);
    return cfg;
}

void save_config(const AgentState& cfg) {
    save_settings(cfg);
}

}  // namespace quorvel
