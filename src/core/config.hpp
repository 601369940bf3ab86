#pragma once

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

// Where the signing key lives: a PKCS#12 file ("a1" in config.toml) or a token reached through a
// PKCS#11 driver ("a3").
enum class CertificateKind { pkcs12_file, token };

// The text config.toml writes for the kind: "a1" or "a3".
const char* certificate_kind_text(CertificateKind kind);

// The certificate to open: its kind and where it is. The password or PIN that opens it is never
// part of the settings (the signing service holds it for the run).
struct CertConfig {
    CertificateKind kind = CertificateKind::pkcs12_file;
    // config.toml's cert_type when it names neither kind, lower-cased; empty otherwise. Such a
    // setting is worked with as a file, and a Save writes the text back as it was read.
    std::string unknown_kind;
    std::string pfx_path;
    std::string pkcs11_driver;
    std::string pkcs11_cert_id;

    // cert_type as config.toml and the log lines write it: "a1", "a3" or the unknown text.
    std::string type_text() const;
    // Reads cert_type as config.toml gives it: letter case ignored, empty meaning "a1".
    void set_type_text(std::string_view text);
    // Sets a known kind; an unknown text read from the file is dropped.
    void set_kind(CertificateKind new_kind);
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

// The user's certificates beyond the configured one, and the pages allowed to see them all.
struct CertificateSetConfig {
    // Further PKCS#12 files, in the order they were added. Changed by the signing service only.
    std::vector<std::string> a1_files;
    // Origins the user allowed to list every certificate (names, CPF, CNPJ); read by the service
    // for every listing while the window may change it.
    AllowedOrigins listing_origins{std::vector<std::string>{}};
};

struct LogConfig {
    std::string level = "info";
};

// The settings of the agent: what config.toml holds.
struct Settings {
    CertConfig cert;
    ServerConfig server;
    LogConfig logging;
    CertificateSetConfig certificates;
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

// Adds `origin` to the pages allowed to list every certificate, or takes it away, writes the
// settings and puts the list in use at once. When the file cannot be written the list in use stays
// as it was and the failure reaches the caller.
void allow_certificate_listing(Settings& settings, const std::string& origin);
void revoke_certificate_listing(Settings& settings, const std::string& origin);

// Companion origin first, then the given list, each origin once at its first occurrence (origins
// that differ only in letter case count as one).
std::vector<std::string> merge_allowed_origins(const std::vector<std::string>& loaded);

}  // namespace quorvel
