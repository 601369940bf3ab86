#include "state/app_config.hpp"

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

void AppConfig::set_loader(std::shared_ptr<Signer> loader) {
    std::shared_ptr<Signer> previous;
    {
        std::lock_guard lock(shared_mutex_);
        previous = std::exchange(loader_, std::move(loader));
    }
    // `previous` is released here, after the lock, so a reader never waits on a destructor.
}

std::shared_ptr<Signer> AppConfig::get_loader() const {
    std::lock_guard lock(shared_mutex_);
    return loader_;
}

void AppConfig::set_confirm_callback(ConfirmCallback callback) {
    confirmations.set_presenter(std::move(callback));
}

bool AppConfig::confirm_signature(ConfirmationRequest request, std::chrono::milliseconds timeout) {
    const auto pending = std::make_shared<PendingConfirmation>(
        std::move(request), PendingConfirmation::Clock::now() + timeout);
    confirmations.submit(pending);
    return pending->wait() == ConfirmationOutcome::approved;
}

bool AppConfig::confirm_signature(const std::string& document_name) {
    ConfirmationRequest request;
    request.display_name = document_name;
    return confirm_signature(std::move(request));
}

std::unique_ptr<AppConfig> load_config() {
    auto cfg = std::make_unique<AppConfig>();
    load_settings(*cfg);
    return cfg;
}

void save_config(const AppConfig& cfg) {
    save_settings(cfg);
}

}  // namespace quorvel
