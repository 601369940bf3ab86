// The certificate set's secrets and the window's changes: opening a certificate with its
// password or PIN for one signature or for the run, the signer of a chosen certificate, and the
// files and default the window adds, removes and chooses.

#include "signing/certificate_set.hpp"

#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/hex.hpp"
#include "core/logging.hpp"
#include "core/messages.hpp"
#include "crypto/certificate.hpp"
#include "crypto/pkcs12_signer.hpp"
#include "pkcs11/a3_pkcs11.hpp"
#include "signing/chained_signer.hpp"
#include "state/agent_state.hpp"

#include <algorithm>
#include <exception>
#include <utility>

namespace quorvel {
namespace {

// The function-local static fetches the logger on the first call; the language makes that
// initialisation thread-safe, so callers need no lock of their own.
const std::shared_ptr<spdlog::logger>& log() {
    static const std::shared_ptr<spdlog::logger> logger = logging::get("quorvel.certificates");
    return logger;
}

// What the token of `slot` warns of after a refused PIN (the tries left), or why it is locked.
std::string pin_state_after_refusal(const std::string& driver, CK_SLOT_ID slot) {
    // Runs only after a login was refused, so it must not throw in turn: an error with a message
    // for the person becomes the returned text, any other becomes an empty string, which the
    // caller leaves out.
    try {
        const pkcs11::Module module = token::load_driver(driver);
        return token::read_pin_state(module, slot).warning;
    } catch (const SignerError& e) {
        return e.user_message();
    } catch (const std::exception&) {
        return {};
    }
}

// Turns the signer's chain into plain DER bytes, in the same order, so that the set can keep it
// after the signer is closed or gone.
std::vector<Bytes> chain_der(const Signer& signer) {
    std::vector<Bytes> chain;
    for (const X509Ptr& link : signer.chain()) {
        chain.push_back(cert_to_der(link.get()));
    }
    return chain;
}

}  // namespace

// Picks the issuers of `cert` from what the set already knows: the certificates on present tokens
// and the chains that came with the files. A file's own certificate is not put in the pool. The
// caller holds mutex_, since both lists are walked, and each TokenRecord must have its certificate
// set.
std::vector<X509Ptr> CertificateSet::issuers_of_locked(const X509* cert) const {
    std::vector<X509Ptr> pool;
    for (const TokenRecord& token : tokens_) {
        pool.push_back(share(token.cert->cert.get()));
    }
    for (const FileRecord& file : files_) {
        for (const auto& link : file.chain) {
            pool.push_back(share(link->cert.get()));
        }
    }
    return issuer_chain(cert, pool);
}

std::shared_ptr<Signer> CertificateSet::keep_open_locked(const std::string& id,
                                                         std::shared_ptr<Signer> signer,
                                                         const SharedSecret& secret,
                                                         bool remember) {
    // The old signer is handed back instead of closed here, because closing may talk to a token
    // and the caller holds mutex_.
    std::shared_ptr<Signer> replaced;
    if (auto found = opened_.find(id); found != opened_.end()) {
        replaced = std::move(found->second.signer);
        // Opening again with the same secret gives both entries one buffer; wiping it would also
        // blank the secret about to be stored below, so only a different buffer is wiped.
        if (!found->second.secret.shares_buffer_with(secret)) {
            found->second.secret.wipe();
        }
        // The old entry has to go first: emplace leaves an existing key untouched and would drop
        // the new signer. The new `remember` therefore replaces the old one and is not merged with
        // it.
        opened_.erase(found);
    }
    opened_.emplace(id, Opened{std::move(signer), secret, remember});
    bump();
    return replaced;
}

// Decides under the lock whether anything has to be opened, then opens outside it, so that a slow
// file or a person typing on a reader does not block the other users of the set. Two calls for one
// id can thus both open it; keep_open_locked then hands the earlier signer back to be closed.
UnlockResult CertificateSet::unlock(std::string_view id, const SharedSecret& secret,
                                    bool remember) {
    std::optional<FileRecord> file;
    std::optional<TokenRecord> token;
    {
        std::lock_guard lock(mutex_);
        if (auto found = opened_.find(id); found != opened_.end()) {
            // Remembering is only ever switched on here: an entry held for the run stays so when a
            // later call asks for one signature (true || false is true).
            found->second.remember = found->second.remember || remember;
            return {true, {}};
        }
        const std::string active = active_id_locked();
        // The records are copied because the pointers lead into tokens_ and files_, which another
        // thread may change once the lock is released. A certificate found both on a token and in
        // a file is taken from the token.
        if (const TokenRecord* on_token = token_by_id_locked(id)) {
            token = *on_token;
        } else if (const FileRecord* record = file_by_id_locked(id)) {
            file = *record;
        }
        // A changed file is opened again even when it is the active one, as the active signer was
        // made from the earlier content. The test for empty keeps an empty id from matching when
        // no signer is active.
        if (!active.empty() && active == id && !(file && file->changed)) {
            return {true, {}};  // the default's signer, open for the run
        }
    }
    if (token) {
        return unlock_token(*token, std::string(id), secret, remember);
    }
    if (file) {
        return unlock_file(*file, std::string(id), secret, remember);
    }
    return {false, std::string(messages::certificate_not_found)};
}

// Builds the signer without the lock and takes mutex_ only to record the result. Failures to open
// come back as a message in the UnlockResult, and nothing in the set has changed by then.
UnlockResult CertificateSet::unlock_file(const FileRecord& record, const std::string& id,
                                         const SharedSecret& secret, bool remember) {
    std::shared_ptr<Pkcs12Signer> signer;
    try {
        signer = std::make_shared<Pkcs12Signer>(record.path, secret);
    } catch (const SignerError& e) {
        return {false, e.user_message()};
    } catch (const std::exception& e) {
        log()->info(logging::with_trace("certificates.file_unlock_failed", e));
        return {false, std::string(messages::pkcs12_read_failed)};
    }
    const Bytes der = cert_to_der(signer->certificate());
    const auto stamp = stamp_file(files::path_from_utf8(record.path));
    std::shared_ptr<Signer> replaced;
    {
        std::lock_guard lock(mutex_);
        // Has to run before the move of `signer` below, since chain_der still reads from it.
        update_file_locked(record.path, der, chain_der(*signer), stamp.value_or(FileStamp{}));
        // A certificate's id is the hex form of the SHA-256 of its DER bytes, 64 characters.
        // Computing it from the file just read, and not reusing `id`, ties the kept signer to the
        // certificate it really holds.
        const std::string now_id = to_hex(sha256(der));
        if (now_id != id) {
            // Read again, the file holds another certificate: it is listed under its new id, and
            // what was confirmed against the old one is refused.
            log()->info("certificates.file_reread path={} new_id={}", record.path, now_id);
        }
        replaced = keep_open_locked(now_id, std::move(signer), secret, remember);
    }
    // Closed after the lock is released, as keep_open_locked expects of its callers.
    if (replaced) {
        replaced->close();
    }
    return {true, {}};
}

// Logs in to the token without the lock, checks that the certificate found is the chosen one, and
// keeps the signer wrapped together with its issuers. The failures caught below become a message
// for the person.
UnlockResult CertificateSet::unlock_token(const TokenRecord& record, const std::string& id,
                                          const SharedSecret& secret, bool remember) {
    std::shared_ptr<A3Pkcs11Signer> token;
    // With a reader that has its own keypad the PIN is typed there, so an empty one is passed and
    // `secret` plays no part in the login. Otherwise the view points into `secret`, which outlives
    // the constructor call.
    const std::string_view pin = record.pin_pad ? std::string_view{} : secret.str();
    // An object without a CKA_ID is passed as nullopt, not as an empty string, so the signer can
    // tell "no id given" from an id.
    const std::optional<std::string> cka_id =
        record.cka_id.empty() ? std::nullopt : std::optional(to_hex(record.cka_id));
    try {
        token =
            std::make_shared<A3Pkcs11Signer>(record.driver, pin, cka_id, options_.token_prompts);
    } catch (const SignerError& e) {
        std::string message = e.user_message();
        // Only a refused PIN makes the tries left worth asking for; the token's warning goes on a
        // second line under the error's own message.
        if (e.error_code() == "TOKEN_PIN_INCORRECT") {
            if (const std::string state = pin_state_after_refusal(record.driver, record.slot);
                !state.empty()) {
                message += "\n" + state;
            }
        }
        log()->info("certificates.token_unlock_failed code={}", e.error_code());
        return {false, message};
    } catch (const pkcs11::Pkcs11Error& e) {
        log()->info("certificates.token_unlock_failed rv={}", e.what());
        return {false, pkcs11_user_message(e)};
    } catch (const std::exception& e) {
        log()->info(logging::with_trace("certificates.token_unlock_failed", e));
        return {false, std::string(messages::token_not_ready)};
    }
    // CKA_ID is chosen by whoever wrote the token and need not be unique, so the certificate
    // itself is compared through its SHA-256 before the signer is kept.
    if (to_hex(sha256(cert_to_der(token->certificate()))) != id) {
        // Another certificate under the same CKA_ID: not the one the person chose.
        token->close();
        return {false, std::string(messages::token_certificate_not_found)};
    }
    std::shared_ptr<Signer> replaced;
    {
        std::lock_guard lock(mutex_);
        // The issuers are collected under the lock because issuers_of_locked reads tokens_ and
        // files_, which the watching thread may be changing.
        auto chained =
            std::make_shared<ChainedSigner>(token, issuers_of_locked(token->certificate()));
        replaced = keep_open_locked(id, std::move(chained), secret, remember);
    }
    if (replaced) {
        replaced->close();
    }
    return {true, {}};
}

// Never returns null: it gives an open signer or throws. The checks run from the certificate to
// the signer, so a changed or expired certificate is reported as such even while a signer for it
// is open. It opens nothing itself; unlock comes first.
std::shared_ptr<Signer> CertificateSet::signer_for(std::string_view id) {
    std::lock_guard lock(mutex_);
    std::optional<CertificateEntry> entry;
    for (CertificateEntry& listed : entries_locked()) {
        if (listed.id == id) {
            entry = std::move(listed);
            break;
        }
    }
    // An id that is no longer listed is treated like a changed file, which also covers a file that
    // unlock read again and listed under a new id.
    if (!entry || entry->access == CertificateAccess::changed) {
        throw SignatureDeclinedError(std::string(messages::certificate_changed));
    }
    // The entry only says that the certificate has expired; the DER is parsed again for the exact
    // end date the error carries. Without DER this check is passed over.
    if (entry->info.is_expired && entry->der) {
        const X509Ptr cert = parse_der_certificate(*entry->der);
        throw CertificateExpiredError(std::chrono::floor<std::chrono::seconds>(
            asn1_time_to_utc(X509_get0_notAfter(cert.get()))));
    }
    if (auto found = opened_.find(id); found != opened_.end()) {
        return found->second.signer;
    }
    if (!active_id_.empty() && active_id_ == id) {
        std::shared_ptr<Signer> active = state_.active_signer();
        // The default's token signer may come without a chain, so it is wrapped with the issuers
        // known at this moment. The wrapper is new on each call and is not stored, while the
        // signer inside stays the active one.
        if (active && entry->source == CertificateKind::token && active->chain().empty()) {
            return std::make_shared<ChainedSigner>(active,
                                                   issuers_of_locked(active->certificate()));
        }
        if (active) {
            return active;
        }
    }
    throw CertificateNotConfiguredError();
}

// Call it once the signature is made: it ends an unlock that was meant for one signature. The
// default's active signer is not in opened_, so it is left open here, as are remembered entries.
void CertificateSet::release_after_signature(std::string_view id) {
    std::shared_ptr<Signer> to_close;
    {
        std::lock_guard lock(mutex_);
        const auto found = opened_.find(id);
        if (found == opened_.end() || found->second.remember) {
            return;
        }
        found->second.secret.wipe();
        // The entry leaves the map under the lock, so signer_for can no longer hand it out, while
        // the close itself happens after the lock is released.
        to_close = std::move(found->second.signer);
        opened_.erase(found);
        bump();
    }
    // The entry is already gone from the set, so a failing close is logged and does not reach the
    // caller.
    try {
        to_close->close();  // a token's session is logged out here
    } catch (const std::exception& e) {
        log()->debug(logging::with_trace("certificates.close_failed", e));
    }
}

void CertificateSet::forget_secrets() {
    std::map<std::string, Opened, std::less<>> opened;
    {
        std::lock_guard lock(mutex_);
        // Swapping empties the set in one step; the secrets are then wiped and the signers closed
        // without holding up other threads. The active signer in the AgentState is not touched.
        opened.swap(opened_);
        bump();
    }
    for (auto& [id, held] : opened) {
        held.secret.wipe();
        // The try is inside the loop so that one signer failing to close does not keep the rest
        // from being wiped and closed.
        try {
            held.signer->close();
        } catch (const std::exception& e) {
            log()->debug(logging::with_trace("certificates.close_failed", e));
        }
    }
}

// ---- What the window changes ----

CertificateEntry CertificateSet::add_file(const std::string& path, const SharedSecret& password) {
    // A wrong password or unreadable file throws here, before the lock is taken or anything has
    // changed. The signer is local and goes away on return: only the certificate and chain are
    // kept, so signing with the file still needs unlock.
    const Pkcs12Signer signer(path, password);
    const Bytes der = cert_to_der(signer.certificate());
    const std::vector<Bytes> chain = chain_der(signer);
    const auto stamp = stamp_file(files::path_from_utf8(path));
    const std::string id = to_hex(sha256(der));

    std::lock_guard lock(mutex_);
    const auto listed = [this](std::string_view wanted) -> std::optional<CertificateEntry> {
        for (CertificateEntry& entry : entries_locked()) {
            if (entry.id == wanted) {
                return std::move(entry);
            }
        }
        return std::nullopt;
    };
    const auto same_path = [&path](const FileRecord& file) { return file.path == path; };
    const bool known_path = std::any_of(files_.begin(), files_.end(), same_path);
    // The same certificate under a second path is not listed twice: with a.p12 listed, adding a
    // copy b.p12 returns the entry of a.p12 and stores nothing. A path already in the set goes on,
    // so that its record is refreshed.
    if (!known_path) {
        if (auto already = listed(id)) {
            return *already;
        }
    }
    update_file_locked(path, der, chain, stamp.value_or(FileStamp{}));
    auto& further = state_.certificates.a1_files;
    const bool is_default_path =
        default_.kind == CertificateKind::pkcs12_file && default_.path == path;
    // The default's path lives in [cert] and not in a1_files, so it is not added there. Adding a
    // further file again only refreshes its record and writes no settings.
    if (!is_default_path && std::find(further.begin(), further.end(), path) == further.end()) {
        further.push_back(path);
        save_settings_locked();
    }
    log()->info("certificates.file_added id={}", id);
    bump();
    return listed(id).value();
}

// Takes a file out of the list, the cache and the settings, and closes its signer if open. The
// file on disk is not deleted. The default cannot be removed this way, and an unknown id or one
// found only on a token gives false.
bool CertificateSet::remove_file(std::string_view id) {
    std::shared_ptr<Signer> to_close;
    {
        std::lock_guard lock(mutex_);
        const FileRecord* record = file_by_id_locked(id);
        if (!record ||
            (default_.kind == CertificateKind::pkcs12_file && record->path == default_.path)) {
            return false;
        }
        // A copy is needed: `record` points into files_, and the erase below moves or destroys
        // what it points to.
        const std::string path = record->path;
        std::erase_if(files_, [&path](const FileRecord& file) { return file.path == path; });
        std::erase(state_.certificates.a1_files, path);
        cache_.erase(path);
        save_cache_locked();
        save_settings_locked();
        if (auto found = opened_.find(id); found != opened_.end()) {
            found->second.secret.wipe();
            to_close = std::move(found->second.signer);
            opened_.erase(found);
        }
        log()->info("certificates.file_removed id={}", id);
        bump();
    }
    if (to_close) {
        to_close->close();
    }
    return true;
}

// Changes the settings, the set's own copy of them and the active signer under one lock, so other
// users of the set do not see the new default half applied. Choosing the current default again
// succeeds without writing anything.
bool CertificateSet::make_default(std::string_view id) {
    std::lock_guard lock(mutex_);
    const std::string current = default_id_locked();
    if (current == id) {
        return true;
    }
    // As in unlock, the token wins when the same certificate is also in a file.
    const TokenRecord* token = token_by_id_locked(id);
    const FileRecord* file = token ? nullptr : file_by_id_locked(id);
    if (!token && !file) {
        return false;
    }
    auto& further = state_.certificates.a1_files;
    if (default_.kind == CertificateKind::pkcs12_file && !default_.path.empty() &&
        std::find(further.begin(), further.end(), default_.path) == further.end()) {
        // The file that was the default stays in the set.
        further.push_back(default_.path);
    }
    if (token) {
        state_.cert.set_kind(CertificateKind::token);
        state_.cert.pkcs11_driver = token->driver;
        state_.cert.pkcs11_cert_id = to_hex(token->cka_id);
        // default_ mirrors what was just written to state_.cert; the two must change together,
        // since the rest of the set reads default_.
        default_ = DefaultRef{CertificateKind::token, {}, token->driver, to_hex(token->cka_id)};
    } else {
        state_.cert.set_kind(CertificateKind::pkcs12_file);
        state_.cert.pfx_path = file->path;
        default_ = DefaultRef{CertificateKind::pkcs12_file, file->path, {}, {}};
        // The new default leaves the further files, as its path is now held in [cert]. With A as
        // default and B further, the list goes from [B] through [B, A] to [A].
        std::erase(further, file->path);
    }
    // Runs after default_ and the list are final, as the files are loaded from them. `file` points
    // into files_ and must not be used past this call.
    load_files_locked();

    // The active signer is the default's: the one held for the run moves beside the others, and
    // the new default's, when open, takes its place.
    const std::shared_ptr<Signer> active = state_.active_signer();
    if (active && !active_id_.empty() && !opened_.contains(active_id_)) {
        // The secret is empty because the set never held the one this signer was opened with. The
        // `true` marks it as remembered, so release_after_signature leaves it open.
        opened_.emplace(active_id_, Opened{active, {}, true});
    }
    std::shared_ptr<Signer> next;
    if (auto found = opened_.find(id); found != opened_.end()) {
        next = found->second.signer;
        opened_.erase(found);
    }
    // With A active and B open, A is now in opened_ and B has left it to become active, so no
    // signer is held in both places. If B was not open, `next` is null and B has to be unlocked
    // before it can sign.
    state_.set_active_signer(next);
    save_settings_locked();
    log()->info("certificates.default_changed id={}", id);
    bump();
    return true;
}

}  // namespace quorvel
