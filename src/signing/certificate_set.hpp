#pragma once

// The user's set of certificates: the configured one, further PKCS#12 files listed from their
// cached public part, and every certificate on the tokens the driver modules see, watched on a
// thread of its own.

#include "pkcs11/token_login.hpp"
#include "pkcs11/token_scan.hpp"
#include "signing/certificate_cache.hpp"
#include "state/certificate_catalog.hpp"

#include "crypto/openssl_util.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorvel {

class AgentState;

// How the set finds its files' cache and the driver modules, and how often it looks at them.
struct CertificateSetOptions {
    // The cache of the files' public parts; empty: certificates.json beside config.toml.
    std::filesystem::path cache_file;
    // The driver modules to watch, given the configured one (may be empty); unset: the configured
    // one, then the environment's, then the detected ones, each once.
    std::function<std::vector<std::string>(const std::string& configured)> drivers;
    // How often tokens are listed and the files looked at.
    std::chrono::milliseconds poll_interval{1000};
    // What a token's login asks of the person (warnings, the reader's keypad).
    TokenPrompts token_prompts;
    // Writes the settings after a change of the list of files or of the default; unset:
    // save_settings.
    std::function<void(const Settings&)> save;
};

// The set of certificates, implementing the catalogue the service and the window use.
class CertificateSet final : public CertificateCatalog {
public:
    // Lists the files from the cache at once and starts watching the tokens on a thread; the first
    // token listing does not hold up the caller (see wait_ready).
    explicit CertificateSet(AgentState& state, CertificateSetOptions options = {});
    // Stops and joins the watching thread, closes the signers it opened and wipes their secrets.
    ~CertificateSet() override;

    // Holds a thread and the secrets it opened with: neither may be duplicated.
    CertificateSet(const CertificateSet&) = delete;
    CertificateSet& operator=(const CertificateSet&) = delete;

    std::vector<CertificateEntry> entries() const override;
    std::optional<CertificateEntry> find(std::string_view id) const override;
    UnlockResult unlock(std::string_view id, const SharedSecret& secret, bool remember) override;
    std::shared_ptr<Signer> signer_for(std::string_view id) override;
    void release_after_signature(std::string_view id) override;
    CertificateEntry add_file(const std::string& path, const SharedSecret& password) override;
    bool remove_file(std::string_view id) override;
    bool make_default(std::string_view id) override;
    std::uint64_t generation() const override;

    // Reads the configured certificate ([cert]) and the active signer again, after the service
    // opened another one; caches the public part of an opened default file. Call it on the
    // thread that changes the settings.
    void configured_changed();
    // Lists the tokens and looks at the files now, on the calling thread.
    void refresh();
    // Waits until the first token listing is done; false when `timeout` passed first.
    bool wait_ready(std::chrono::milliseconds timeout) const;
    // Closes every signer the set opened and wipes every secret it holds.
    void forget_secrets();

private:
    // One certificate, parsed once and kept (public data only).
    struct Parsed {
        std::string id;
        std::shared_ptr<const Bytes> der;
        X509Ptr cert;
        CertificateInfo info;
        IcpBrasilIdentity identity;
        bool is_ca = false;
    };
    // A PKCS#12 file of the set; its certificate is unknown (null) until a password or the cache
    // gave it.
    struct FileRecord {
        std::string path;
        std::shared_ptr<const Parsed> cert;
        std::vector<std::shared_ptr<const Parsed>> chain;
        FileStamp stamp;       // the content the certificate was read from
        bool changed = false;  // the content is another now (or cannot be read)
    };
    // A certificate object on a token present now.
    struct TokenRecord {
        std::string driver;
        CK_SLOT_ID slot = 0;
        std::string label;
        bool pin_pad = false;
        Bytes cka_id;
        std::shared_ptr<const Parsed> cert;
    };
    // A signer the set opened, and the secret it was opened with.
    struct Opened {
        std::shared_ptr<Signer> signer;
        SharedSecret secret;
        bool remember = false;
    };
    // The configured certificate as [cert] named it when last read: the set keeps its own copy,
    // since the settings are changed on the window's thread while the set is read on others.
    struct DefaultRef {
        CertificateKind kind = CertificateKind::pkcs12_file;
        std::string path;
        std::string driver;
        std::string cka_id_hex;
    };

    void watch();
    void scan_tokens();
    void check_files();
    std::shared_ptr<const Parsed> parse_locked(const Bytes& der) const;
    void load_files_locked();
    FileRecord record_from_cache(const std::string& path) const;
    void store_in_cache_locked(const std::string& path, const FileStamp& stamp,
                               const Bytes& certificate, const std::vector<Bytes>& chain);
    void save_cache_locked();
    void save_settings_locked();
    std::vector<CertificateEntry> entries_locked() const;
    std::string default_id_locked() const;
    std::string active_id_locked() const;
    std::vector<X509Ptr> issuers_of_locked(const X509* cert) const;
    static std::string file_id(const FileRecord& record);
    const FileRecord* file_by_id_locked(std::string_view id) const;
    const TokenRecord* token_by_id_locked(std::string_view id) const;
    UnlockResult unlock_file(const FileRecord& record, const std::string& id,
                             const SharedSecret& secret, bool remember);
    UnlockResult unlock_token(const TokenRecord& record, const std::string& id,
                              const SharedSecret& secret, bool remember);
    // Keeps `signer` for `id`; returns the signer it replaces, for the caller to close unlocked.
    std::shared_ptr<Signer> keep_open_locked(const std::string& id, std::shared_ptr<Signer> signer,
                                             const SharedSecret& secret, bool remember);
    void update_file_locked(const std::string& path, const Bytes& der,
                            const std::vector<Bytes>& chain, const FileStamp& stamp);
    void bump() const { ++generation_; }

    AgentState& state_;
    CertificateSetOptions options_;
    std::filesystem::path cache_path_;

    mutable std::mutex mutex_;
    DefaultRef default_;
    mutable std::map<std::string, std::shared_ptr<const Parsed>, std::less<>> parsed_;
    std::vector<FileRecord> files_;  // the default file first, when it is one
    std::vector<TokenRecord> tokens_;
    std::map<std::string, Opened, std::less<>> opened_;
    CertificateCache cache_;
    // Serialises the listings (the watching thread's and refresh's).
    std::mutex scan_mutex_;
    std::map<std::string, TokenScanner> scanners_;
    // The active signer whose id was last computed, and that id.
    mutable std::weak_ptr<Signer> active_seen_;
    mutable std::string active_id_;
    mutable std::shared_ptr<const Parsed> active_parsed_;
    mutable std::atomic<std::uint64_t> generation_{0};

    mutable std::mutex ready_mutex_;
    mutable std::condition_variable ready_changed_;
    bool ready_ = false;

    std::mutex stop_mutex_;
    std::condition_variable stop_changed_;
    bool stopping_ = false;
    std::thread watcher_;
};

}  // namespace quorvel
