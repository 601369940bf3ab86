#include "state/app_config.hpp"

#include "core/logging.hpp"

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
    auto shared = callback ? std::make_shared<const ConfirmCallback>(std::move(callback)) : nullptr;
    std::lock_guard lock(shared_mutex_);
    confirm_ = std::move(shared);
}

bool AppConfig::confirm_signature(const std::string& document_name) const {
    std::shared_ptr<const ConfirmCallback> confirm;
    {
        std::lock_guard lock(shared_mutex_);
        confirm = confirm_;
    }
    if (!confirm) {
        return false;
    }
    try {
        return (*confirm)(document_name);
    } catch (...) {
        logging::get("quorvel.config")
            ->warn(logging::with_trace("config.confirm_signature_callback_failed",
                                       std::current_exception()));
    }
    return false;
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
