/*
 * Keeps the list of certificates a user can sign with, from PKCS#12 files and PKCS#11 tokens.
 * configured_changed() loads the file records from settings and cache; a watcher thread then calls
 * refresh(), which scans the tokens and checks the files for changes. entries_locked() merges both
 * sources into one list, with the default first. mutex_ guards the shared records, and methods
 * ending in _locked expect it to be held; scan_mutex_ is taken before it and keeps two refreshes
 * apart. A refresh does its slow work on drivers and files without mutex_ and applies the results
 * under it.
 */
#include "signing/certificate_set.hpp"

#include "core/files.hpp"
#include "core/hex.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"
#include "crypto/certificate.hpp"
#include "crypto/pkcs12_signer.hpp"
#include "pkcs11/pkcs11_drivers.hpp"
#include "state/agent_state.hpp"

#include <openssl/x509v3.h>

#include <algorithm>
#include <exception>
#include <set>
#include <utility>

namespace quorvel {
namespace {

namespace fs = std::filesystem;

const std::shared_ptr<spdlog::logger>& log() {
    static const std::shared_ptr<spdlog::logger> logger = logging::get("quorvel.certificates");
    return logger;
}

// The configured driver, then the environment's, then the detected ones, each once.
std::vector<std::string> system_drivers(const std::string& configured) {
    // The order matters later: scan_tokens() keeps it, and entries_locked() lists a certificate
    // found through two drivers only under the first.
    std::vector<std::string> drivers;
    const auto add = [&drivers](const std::string& path) {
        if (!path.empty() && std::find(drivers.begin(), drivers.end(), path) == drivers.end()) {
            drivers.push_back(path);
        }
    };
    add(configured);
    if (auto from_env = env_driver()) {
        add(*from_env);
    }
    for (const KnownDriver& driver : detect_drivers()) {
        add(driver.path);
    }
    return drivers;
}

}  // namespace

// Empty options get their defaults first, since the later steps depend on them. The cache has to
// be read before configured_changed(), which builds the file records from it, and the lock is
// given back in between because that method takes mutex_ itself. The thread starts last, as
// watch() refreshes at once and uses all of this.
CertificateSet::CertificateSet(AgentState& state, CertificateSetOptions options)
    : state_(state), options_(std::move(options)) {
    cache_path_ = options_.cache_file.empty() ? config_path().parent_path() / "certificates.json"
                                              : options_.cache_file;
    if (!options_.drivers) {
        options_.drivers = system_drivers;
    }
    if (!options_.save) {
        options_.save = save_settings;
    }
    {
        std::lock_guard lock(mutex_);
        cache_ = read_certificate_cache(cache_path_);
    }
    configured_changed();
    watcher_ = std::thread([this] { watch(); });
}

CertificateSet::~CertificateSet() {
    {
        // The flag is set under the mutex that watch() waits with, so the wake-up cannot fall
        // between its test of stopping_ and its sleep.
        std::lock_guard lock(stop_mutex_);
        stopping_ = true;
    }
    stop_changed_.notify_all();
    if (watcher_.joinable()) {
        // Waits for a refresh that is under way, so that no scan still touches opened_ when the
        // secrets are forgotten.
        watcher_.join();
    }
    forget_secrets();
}

// ---- Parsing and the files' cache ----

std::shared_ptr<const CertificateSet::Parsed> CertificateSet::parse_locked(const Bytes& der) const {
    // The id is the SHA-256 of the DER, so equal certificates from a file, a token or the active
    // signer share one Parsed object and one id. Bytes that fail to parse are not remembered and
    // are tried again at the next call.
    std::string id = to_hex(sha256(der));
    if (const auto found = parsed_.find(id); found != parsed_.end()) {
        return found->second;
    }
    auto parsed = std::make_shared<Parsed>();
    try {
        parsed->cert = parse_der_certificate(der);
        if (!parsed->cert) {
            return nullptr;
        }
        parsed->info = describe_certificate(parsed->cert.get());
    } catch (const std::exception&) {
        // A value that is not a readable certificate is not part of the set.
        return nullptr;
    }
    parsed->identity = read_icp_brasil_identity(parsed->cert.get());
    // X509_check_ca() returns 0 for a certificate that is no CA and several different positive
    // codes for the kinds of CA, so the test is against 0 and not 1.
    parsed->is_ca = X509_check_ca(parsed->cert.get()) != 0;
    parsed->id = id;
    parsed->der = std::make_shared<const Bytes>(der);
    parsed_.emplace(std::move(id), parsed);
    return parsed;
}

// Both forms are 64 hex digits, so callers need not tell them apart, but a file's id changes once
// its certificate is known.
std::string CertificateSet::file_id(const FileRecord& record) {
    if (record.cert) {
        return record.cert->id;
    }
    // Until its password is given the file's certificate is unknown; the entry is named by its
    // path instead, so that it can still be listed ("alterado"), chosen for unlocking and removed.
    const std::string name = "file:" + record.path;
    return to_hex(
        sha256(ByteView(reinterpret_cast<const std::uint8_t*>(name.data()), name.size())));
}

CertificateSet::FileRecord CertificateSet::record_from_cache(const std::string& path) const {
    FileRecord record;
    record.path = path;
    // Assumed changed until shown otherwise, so the early returns below (path not cached,
    // certificate unreadable) and a file that is gone all leave the password to be asked for.
    record.changed = true;
    const auto cached = cache_.find(path);
    if (cached == cache_.end()) {
        return record;
    }
    record.cert = parse_locked(cached->second.certificate);
    for (const Bytes& der : cached->second.chain) {
        if (auto link = parse_locked(der)) {
            record.chain.push_back(std::move(link));
        }
    }
    record.stamp = cached->second.stamp;
    if (!record.cert) {
        return record;
    }
    const fs::path file = files::path_from_utf8(path);
    const auto now = stat_file(file);
    if (now && now->size == record.stamp.size && now->mtime == record.stamp.mtime &&
        !recently_written(*now)) {
        record.changed = false;
    } else if (now) {
        // Touched, perhaps not changed: the content decides.
        const auto content = stamp_file(file);
        record.changed = !content || content->sha256 != record.stamp.sha256;
        if (!record.changed) {
            // The content is the same, so the new size and time replace the old ones and later
            // checks can do without hashing. cache_ itself is not updated here.
            record.stamp = *content;
        }
    }
    return record;
}

void CertificateSet::store_in_cache_locked(const std::string& path, const FileStamp& stamp,
                                           const Bytes& certificate,
                                           const std::vector<Bytes>& chain) {
    cache_.insert_or_assign(path, CachedFile{stamp, certificate, chain});
    save_cache_locked();
}

void CertificateSet::save_cache_locked() {
    try {
        write_certificate_cache(cache_path_, cache_);
    } catch (const std::exception& e) {
        // The set works without it; only the next start asks for the files' passwords again.
        log()->warn(logging::with_trace("certificates.cache_write_failed", e));
    }
}

void CertificateSet::save_settings_locked() {
    options_.save(state_);
}

void CertificateSet::update_file_locked(const std::string& path, const Bytes& der,
                                        const std::vector<Bytes>& chain, const FileStamp& stamp) {
    FileRecord record;
    record.path = path;
    record.cert = parse_locked(der);
    for (const Bytes& link : chain) {
        if (auto parsed = parse_locked(link)) {
            record.chain.push_back(std::move(parsed));
        }
    }
    record.stamp = stamp;
    const auto same_path = [&path](const FileRecord& file) { return file.path == path; };
    if (auto found = std::find_if(files_.begin(), files_.end(), same_path); found != files_.end()) {
        *found = std::move(record);
    } else {
        files_.push_back(std::move(record));
    }
    store_in_cache_locked(path, stamp, der, chain);
}

// Rebuilds files_ in the order of the settings, with the default file first; configured_changed()
// relies on that place. With "/a.p12" as default and " /b.p12", "/a.p12" in a1_files, the result
// is "/a.p12", "/b.p12". Records of paths no longer configured are dropped.
void CertificateSet::load_files_locked() {
    std::vector<std::string> paths;
    if (default_.kind == CertificateKind::pkcs12_file && !default_.path.empty()) {
        paths.push_back(default_.path);
    }
    for (const std::string& path : state_.certificates.a1_files) {
        const std::string trimmed = trim(path);
        if (!trimmed.empty() && std::find(paths.begin(), paths.end(), trimmed) == paths.end()) {
            paths.push_back(trimmed);
        }
    }
    std::vector<FileRecord> files;
    for (const std::string& path : paths) {
        const auto same_path = [&path](const FileRecord& file) { return file.path == path; };
        if (auto found = std::find_if(files_.begin(), files_.end(), same_path);
            found != files_.end()) {
            // A known record keeps its state. It can be moved out because paths holds no
            // duplicates, so each record is looked for once.
            files.push_back(std::move(*found));
        } else {
            files.push_back(record_from_cache(path));
        }
    }
    files_ = std::move(files);
}

void CertificateSet::configured_changed() {
    std::shared_ptr<Signer> active = state_.active_signer();
    std::lock_guard lock(mutex_);
    default_.kind = state_.cert.kind;
    default_.path = trim(state_.cert.pfx_path);
    default_.driver = trim(state_.cert.pkcs11_driver);
    default_.cka_id_hex = trim(state_.cert.pkcs11_cert_id);
    load_files_locked();
    const auto* file_signer = dynamic_cast<const Pkcs12Signer*>(active.get());
    if (default_.kind == CertificateKind::pkcs12_file && !default_.path.empty() && file_signer &&
        file_signer->certificate()) {
        // The default file opened with its password: its public part is cached, so that the next
        // start lists it even when its prompt is skipped.
        const Bytes der = cert_to_der(file_signer->certificate());
        // load_files_locked() has just put the default path first, and it is not empty here, so
        // front() is that file's record.
        const FileRecord& record = files_.front();
        if (!record.cert || record.changed || record.cert->id != to_hex(sha256(der))) {
            std::vector<Bytes> chain;
            for (const X509Ptr& link : file_signer->chain()) {
                chain.push_back(cert_to_der(link.get()));
            }
            // If the file cannot be read now, a default FileStamp is stored, and a later
            // check_files() then reports the file as changed.
            const auto stamp = stamp_file(files::path_from_utf8(default_.path));
            update_file_locked(default_.path, der, chain, stamp.value_or(FileStamp{}));
        }
    }
    bump();
}

// ---- Watching ----

void CertificateSet::watch() {
    for (;;) {
        // The first refresh runs before any wait. ready_ is set afterwards even if that refresh
        // failed, since refresh() logs a std::exception and does not pass it on; so wait_ready()
        // tells that a look was taken, not that it succeeded.
        refresh();
        {
            std::lock_guard lock(ready_mutex_);
            ready_ = true;
        }
        ready_changed_.notify_all();
        std::unique_lock lock(stop_mutex_);
        if (stop_changed_.wait_for(lock, options_.poll_interval, [this] { return stopping_; })) {
            return;
        }
    }
}

bool CertificateSet::wait_ready(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(ready_mutex_);
    return ready_changed_.wait_for(lock, timeout, [this] { return ready_; });
}

void CertificateSet::refresh() {
    // Held through both steps, also to protect scanners_, which scan_tokens() uses without mutex_.
    // An exception from scan_tokens() skips check_files() for this round.
    std::lock_guard scanning(scan_mutex_);
    try {
        scan_tokens();
        check_files();
    } catch (const std::exception& e) {
        log()->warn(logging::with_trace("certificates.refresh_failed", e));
    }
}

// Works in three steps: the drivers are asked without mutex_, the result is compared and stored
// under it, and signers of removed tokens are closed after it is released, so that calls such as
// entries() do not wait for a driver.
void CertificateSet::scan_tokens() {
    std::string configured;
    {
        std::lock_guard lock(mutex_);
        configured = default_.driver;
    }
    std::vector<std::pair<std::string, std::vector<ScannedToken>>> scanned;
    for (const std::string& driver : options_.drivers(configured)) {
        auto scanner = scanners_.try_emplace(driver, driver).first;
        try {
            scanned.emplace_back(driver, scanner->second.scan());
        } catch (const std::exception& e) {
            // No token, or a driver that cannot be loaded now: nothing of it is in the set.
            log()->debug("certificates.driver_unavailable driver={} reason={}", driver, e.what());
        }
    }

    std::vector<std::shared_ptr<Signer>> to_close;
    {
        std::lock_guard lock(mutex_);
        std::vector<TokenRecord> tokens;
        for (const auto& [driver, on_driver] : scanned) {
            for (const ScannedToken& token : on_driver) {
                for (const ScannedCertificate& object : token.certificates) {
                    auto parsed = parse_locked(object.der);
                    if (parsed) {
                        tokens.push_back(TokenRecord{driver, token.slot, token.label, token.pin_pad,
                                                     object.cka_id, parsed});
                    }
                }
            }
        }
        // Compared pair by pair, so tokens found in another order also count as a change. Without
        // a change tokens_ stays as it is and bump() is not called.
        const auto same = [](const TokenRecord& a, const TokenRecord& b) {
            return a.driver == b.driver && a.slot == b.slot && a.cka_id == b.cka_id &&
                   a.cert->id == b.cert->id && a.pin_pad == b.pin_pad;
        };
        if (std::equal(tokens.begin(), tokens.end(), tokens_.begin(), tokens_.end(), same)) {
            return;
        }
        // Collected over all drivers and slots: a certificate on two tokens counts as gone only
        // when neither shows it any more.
        std::set<std::string> present;
        for (const TokenRecord& token : tokens) {
            present.insert(token.cert->id);
        }
        for (const TokenRecord& gone : tokens_) {
            // A token pulled out takes its login with it: what was opened on it is closed and its
            // PIN wiped, and the next signature with it asks again.
            const auto opened = opened_.find(gone.cert->id);
            if (!present.contains(gone.cert->id) && opened != opened_.end()) {
                opened->second.secret.wipe();
                to_close.push_back(std::move(opened->second.signer));
                opened_.erase(opened);
            }
        }
        log()->info("certificates.tokens_changed count={}", tokens.size());
        tokens_ = std::move(tokens);
        bump();
    }
    for (const auto& signer : to_close) {
        signer->close();
    }
}

// Copies the stamps under the lock, looks at the files without it, then applies the verdicts.
// Records without a certificate are skipped. The flag goes both ways: a file replaced and later
// put back with the same bytes has a new time but the old digest, and becomes unchanged again.
void CertificateSet::check_files() {
    struct Seen {
        std::string path;
        FileStamp stamp;  // what the record was read from when looked at
        bool changed = false;
    };
    std::vector<Seen> seen;
    {
        std::lock_guard lock(mutex_);
        for (const FileRecord& file : files_) {
            if (file.cert) {
                seen.push_back(Seen{file.path, file.stamp, false});
            }
        }
    }
    for (Seen& file : seen) {
        const fs::path path = files::path_from_utf8(file.path);
        const auto now = stat_file(path);
        file.changed = !now;
        if (now && (now->size != file.stamp.size || now->mtime != file.stamp.mtime ||
                    recently_written(*now))) {
            const auto content = stamp_file(path);
            file.changed = !content || content->sha256 != file.stamp.sha256;
        }
    }
    std::lock_guard lock(mutex_);
    bool any = false;
    for (const Seen& looked : seen) {
        for (FileRecord& file : files_) {
            // A record read again meanwhile (its password given) is newer than this look.
            if (file.path == looked.path && file.cert && file.stamp == looked.stamp &&
                file.changed != looked.changed) {
                file.changed = looked.changed;
                any = true;
                log()->info("certificates.file_{} path={}", looked.changed ? "changed" : "restored",
                            looked.path);
            }
        }
    }
    if (any) {
        bump();
    }
}

// ---- Listing ----

std::string CertificateSet::active_id_locked() const {
    const std::shared_ptr<Signer> active = state_.active_signer();
    // The last answer is reused while the active signer is the same. active_seen_ is weak, so when
    // the old signer is destroyed and none is active both sides are null; a non-empty active_id_
    // then shows that the answer is out of date and must be cleared.
    if (active == active_seen_.lock() && (active || active_id_.empty())) {
        return active_id_;
    }
    active_seen_ = active;
    active_id_.clear();
    active_parsed_.reset();
    if (active && active->certificate()) {
        active_parsed_ = parse_locked(cert_to_der(active->certificate()));
        if (active_parsed_) {
            active_id_ = active_parsed_->id;
        }
    }
    bump();
    return active_id_;
}

// CA certificates found on tokens stay in tokens_, so each lookup has to pass over them. The
// pointer is valid only while mutex_ is held, since a scan replaces tokens_.
const CertificateSet::TokenRecord* CertificateSet::token_by_id_locked(std::string_view id) const {
    for (const TokenRecord& token : tokens_) {
        if (!token.cert->is_ca && token.cert->id == id) {
            return &token;
        }
    }
    return nullptr;
}

const CertificateSet::FileRecord* CertificateSet::file_by_id_locked(std::string_view id) const {
    for (const FileRecord& file : files_) {
        if (file_id(file) == id) {
            return &file;
        }
    }
    return nullptr;
}

// For a token, this is the first non-CA certificate on the configured driver that has the
// configured CKA_ID, or simply the first one when no CKA_ID is configured. Whatever is not found
// falls back to the active signer's id, which is empty when there is none.
std::string CertificateSet::default_id_locked() const {
    const std::string active = active_id_locked();
    if (default_.kind == CertificateKind::token) {
        for (const TokenRecord& token : tokens_) {
            if (token.driver == default_.driver && !token.cert->is_ca &&
                (default_.cka_id_hex.empty() || to_hex(token.cka_id) == default_.cka_id_hex)) {
                return token.cert->id;
            }
        }
        return active;
    }
    if (default_.path.empty()) {
        return active;
    }
    for (const FileRecord& file : files_) {
        if (file.path == default_.path) {
            // The condition groups as (file.cert || active.empty()): an unread file gives its
            // path-based id only when no active signer offers a real certificate id.
            return file.cert || active.empty() ? file_id(file) : active;
        }
    }
    return active;
}

std::vector<CertificateEntry> CertificateSet::entries_locked() const {
    // Has to come first: it goes through active_id_locked(), which refreshes the active_id_ and
    // active_parsed_ used below.
    const std::string default_id = default_id_locked();
    const auto now = std::chrono::system_clock::now();
    std::vector<CertificateEntry> list;
    std::set<std::string, std::less<>> listed;
    const auto add = [&](const Parsed* parsed, const std::string& id, CertificateKind source,
                         const std::string& location, CertificateAccess locked_access) {
        if (!listed.insert(id).second) {
            return;
        }
        CertificateEntry entry;
        entry.id = id;
        entry.source = source;
        entry.is_default = id == default_id;
        entry.location = location;
        if (parsed) {
            entry.info = parsed->info;
            // parsed->info is shared and was made at the first parse, so expiry is worked out anew
            // for each listing.
            entry.info.is_expired = certificate_expired(parsed->cert.get(), now);
            entry.identity = parsed->identity;
            entry.der = parsed->der;
        }
        // A changed file is not shown as open, even if its id is in opened_ or is the active one.
        const bool open = locked_access != CertificateAccess::changed &&
                          (opened_.contains(id) || (!active_id_.empty() && id == active_id_));
        entry.access = open ? CertificateAccess::open : locked_access;
        list.push_back(std::move(entry));
    };

    std::set<std::string, std::less<>> on_tokens;
    for (const TokenRecord& token : tokens_) {
        if (!token.cert->is_ca) {
            on_tokens.insert(token.cert->id);
        }
    }
    for (const FileRecord& file : files_) {
        const std::string id = file_id(file);
        if (on_tokens.contains(id)) {
            continue;  // the token holding the same certificate signs
        }
        add(file.cert.get(), id, CertificateKind::pkcs12_file, file.path,
            file.changed ? CertificateAccess::changed : CertificateAccess::needs_password);
    }
    for (const TokenRecord& token : tokens_) {
        if (!token.cert->is_ca) {
            add(token.cert.get(), token.cert->id, CertificateKind::token, token.label,
                token.pin_pad ? CertificateAccess::pin_pad : CertificateAccess::needs_pin);
        }
    }
    if (!default_id.empty() && !listed.contains(default_id) && active_parsed_ &&
        active_parsed_->id == default_id) {
        // The default is open although its file or token is not listed (a token not seen yet).
        add(active_parsed_.get(), default_id, default_.kind,
            default_.kind == CertificateKind::token ? default_.driver : default_.path,
            CertificateAccess::open);
    }
    // The stable form keeps the others in order: file A, token B and default token C become C, A,
    // B.
    std::stable_partition(list.begin(), list.end(),
                          [](const CertificateEntry& entry) { return entry.is_default; });
    return list;
}

std::vector<CertificateEntry> CertificateSet::entries() const {
    std::lock_guard lock(mutex_);
    return entries_locked();
}

std::optional<CertificateEntry> CertificateSet::find(std::string_view id) const {
    std::lock_guard lock(mutex_);
    for (CertificateEntry& entry : entries_locked()) {
        if (entry.id == id) {
            return std::move(entry);
        }
    }
    return std::nullopt;
}

// A changed signer calls bump() inside active_id_locked(), so that call has to precede the read of
// generation_.
std::uint64_t CertificateSet::generation() const {
    std::lock_guard lock(mutex_);
    active_id_locked();  // another active signer is a change too
    return generation_;
}

}  // namespace quorvel
