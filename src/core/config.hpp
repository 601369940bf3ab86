#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvel {

class Signer;

// Origin of the companion browser extension; always allowed, whatever the file says.
inline constexpr const char* COMPANION_EXTENSION_ORIGIN =
    "chrome-extension://kbmolpdcgjhfenaiopbjlmcdkgehnfap";

inline constexpr const char* PRODUCT_VERSION = "1.0.0";

struct CertConfig {
    std::string cert_type = "a1";
    std::string pfx_path;
    std::string pfx_password;  // never persisted
    std::string pkcs11_driver;
    std::string pkcs11_cert_id;
    std::string pkcs11_pin;  // never persisted
};

struct ServerConfig {
    std::string host = "127.0.0.1";
    int port = 65432;
    std::vector<std::string> allowed_origins{COMPANION_EXTENSION_ORIGIN};
};

struct LogConfig {
    std::string level = "info";
};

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
class AppConfig {
public:
    CertConfig cert;
    ServerConfig server;
    LogConfig logging;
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

    // Empties the password and the PIN held in memory, overwriting their characters.
    void clear_secrets();

private:
    mutable std::mutex shared_mutex_;
    std::shared_ptr<Signer> loader_;
    std::shared_ptr<const ConfirmCallback> confirm_;
};

// Path of config.toml; the per-user "quorvel" directory (and its parents) is created if missing.
std::filesystem::path config_path();

std::unique_ptr<AppConfig> load_config();
void save_config(const AppConfig& cfg);

// Companion origin first, then the given list, each origin once at its first occurrence.
std::vector<std::string> merge_allowed_origins(const std::vector<std::string>& loaded);

}  // namespace quorvel
