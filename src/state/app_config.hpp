#pragma once

// The shared state of the running agent: the settings, the signing statistics of this run, the
// active signer and the signature confirmer.

#include "core/config.hpp"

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

using ConfirmCallback = std::function<bool(const std::string& document_name)>;

// The whole shared state of the agent, created once at start-up and shared by reference.
class AppConfig : public Settings {
public:
    Stats stats;

    AppConfig() = default;
    AppConfig(const AppConfig&) = delete;
    AppConfig& operator=(const AppConfig&) = delete;

    // Replaces the active signer; does not close the previous one (its owner does).
    void set_loader(std::shared_ptr<Signer> loader);
    // The active signer, kept alive by the returned reference even if it is replaced meanwhile.
    std::shared_ptr<Signer> get_loader() const;

    void set_confirm_callback(ConfirmCallback callback);
    // Asks the registered confirmer; no confirmer, or one that throws, means no.
    bool confirm_signature(const std::string& document_name) const;

private:
    mutable std::mutex shared_mutex_;
    std::shared_ptr<Signer> loader_;
    std::shared_ptr<const ConfirmCallback> confirm_;
};

// A new state with every default, then the settings of config.toml (see load_settings).
std::unique_ptr<AppConfig> load_config();
// Writes the persisted settings of the state to config.toml (see save_settings).
void save_config(const AppConfig& cfg);

}  // namespace quorvel
