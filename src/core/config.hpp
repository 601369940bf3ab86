#pragma once

#include "core/secret.hpp"

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

// Origin of the companion browser extension; always allowed, whatever the file says.
inline constexpr const char* COMPANION_EXTENSION_ORIGIN =
    "chrome-extension://kbmolpdcgjhfenaiopbjlmcdkgehnfap";

struct CertConfig {
    std::string cert_type = "a1";
    std::string pfx_path;
    SharedSecret pfx_password;  // never persisted
    std::string pkcs11_driver;
    std::string pkcs11_cert_id;
    SharedSecret pkcs11_pin;  // never persisted
};

// The web origins allowed to call the service. The service reads the list for every request while
// the configuration tab may replace it: the list is swapped whole under a lock, and a reader keeps
// the version it took for as long as it holds it.
class AllowedOrigins {
public:
    AllowedOrigins();  // the companion extension origin alone
    // Not explicit: a list is assigned where the allow-list is set up (load, tests).
    AllowedOrigins(std::vector<std::string> origins);
    AllowedOrigins(const AllowedOrigins& other);
    AllowedOrigins& operator=(const AllowedOrigins& other);
    ~AllowedOrigins() = default;

    // The list in use now; later replacements do not change it.
    std::shared_ptr<const std::vector<std::string>> get() const;
    // A copy of the list in use now.
    std::vector<std::string> list() const { return *get(); }
    // Replaces the whole list at once.
    void set(std::vector<std::string> origins);
    // Whether the list in use now holds exactly this origin (case-sensitive, as browsers send it).
    bool contains(std::string_view origin) const;

private:
    mutable std::mutex mutex_;
    std::shared_ptr<const std::vector<std::string>> origins_;
};

struct ServerConfig {
    std::string host = "127.0.0.1";
    int port = 65432;
    AllowedOrigins allowed_origins;
};

struct LogConfig {
    std::string level = "info";
};

// The settings of the agent: what config.toml holds, plus the password and the PIN typed since
// the program started (held in memory only, never written).
struct Settings {
    CertConfig cert;
    ServerConfig server;
    LogConfig logging;

    // Overwrites the password and the PIN held in memory, for every holder of their buffers (an
    // A1 signer shares the password's), and empties them.
    void clear_secrets();
};

// Path of config.toml; the per-user "quorvel" directory (and its parents) is created if missing.
std::filesystem::path config_path();

// Applies config.toml, when it exists, over `settings` (normally the defaults), then checks and
// merges the allowed origins: each is put in its canonical form (normalize_origin); one that is
// not an origin is dropped with "config.origin_rejected", a plain-HTTP one of another computer is
// kept with "config.origin_insecure". Never fails: a file that cannot be read or used stops the
// applying at the faulty step and logs "config.load_error".
void load_settings(Settings& settings);
// Writes the persisted settings to config.toml (mode 0600). Failures to write reach the caller.
void save_settings(const Settings& settings);
// Writes the persisted settings with `origins` (merged as merge_allowed_origins does) as the
// allow-list, then puts that list in use at once, for the next request the service reads. When the
// file cannot be written the list in use stays as it was and the failure reaches the caller.
void save_allowed_origins(Settings& settings, const std::vector<std::string>& origins);

// Companion origin first, then the given list, each origin once at its first occurrence (origins
// that differ only in letter case count as one).
std::vector<std::string> merge_allowed_origins(const std::vector<std::string>& loaded);

}  // namespace quorvel
