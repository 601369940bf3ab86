#pragma once

#include "core/secret.hpp"

#include <filesystem>
#include <string>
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

struct ServerConfig {
    std::string host = "127.0.0.1";
    int port = 65432;
    std::vector<std::string> allowed_origins{COMPANION_EXTENSION_ORIGIN};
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

// Companion origin first, then the given list, each origin once at its first occurrence (origins
// that differ only in letter case count as one).
std::vector<std::string> merge_allowed_origins(const std::vector<std::string>& loaded);

}  // namespace quorvel
