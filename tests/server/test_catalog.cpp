/*
 * Serves certificate entries from memory and logs the calls that the code under test makes. A test
 * fills the set with add(), often from entry_of(), and signer_for() later looks up the entry first
 * and its signer second, both by id. One mutex guards the entries, the signers, the log and the
 * generation counter.
 */
#include "test_catalog.hpp"

#include "core/errors.hpp"
#include "core/hex.hpp"
#include "core/messages.hpp"
#include "crypto/certificate.hpp"
#include "crypto/openssl_util.hpp"

#include <algorithm>
#include <stdexcept>

namespace quorvel::test {

// The id is the hex SHA-256 of the DER, so the same certificate yields the same id each time.
// Access is open whatever the source.
CertificateEntry entry_of(const X509* cert, CertificateKind source, bool is_default) {
    CertificateEntry entry;
    const Bytes der = cert_to_der(cert);
    entry.id = to_hex(sha256(der));
    entry.source = source;
    entry.is_default = is_default;
    entry.info = describe_certificate(cert);
    entry.der = std::make_shared<const Bytes>(der);
    entry.location = source == CertificateKind::token ? "test" : "/tmp/test.p12";
    entry.access = CertificateAccess::open;
    return entry;
}

void TestCatalog::add(CertificateEntry entry, std::shared_ptr<Signer> signer) {
    std::lock_guard lock(mutex_);
    // The signer is stored before the entry is moved, because entry.id is its key. Adding an id
    // twice keeps both entries but replaces the signer.
    if (signer) {
        signers_[entry.id] = std::move(signer);
    }
    entries_.push_back(std::move(entry));
    ++generation_;
}

void TestCatalog::remove(const std::string& id) {
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [&](const CertificateEntry& entry) { return entry.id == id; });
    signers_.erase(id);
    // The counter moves even when no entry had this id.
    ++generation_;
}

std::vector<CertificateEntry> TestCatalog::entries() const {
    std::lock_guard lock(mutex_);
    calls_.emplace_back("entries");
    return entries_;
}

std::optional<CertificateEntry> TestCatalog::find(std::string_view id) const {
    std::lock_guard lock(mutex_);
    calls_.push_back("find " + std::string(id));
    for (const CertificateEntry& entry : entries_) {
        if (entry.id == id) {
            return entry;
        }
    }
    return std::nullopt;
}

UnlockResult TestCatalog::unlock(std::string_view id, const SharedSecret&, bool) {
    // record() takes the mutex itself, and std::mutex is not recursive, so callers must not hold
    // it.
    record("unlock " + std::string(id));
    return {true, {}};
}

std::shared_ptr<Signer> TestCatalog::signer_for(std::string_view id) {
    record("signer_for " + std::string(id));
    // The hook runs unlocked, so it may call remove(); the presence check below then fails and
    // throws.
    if (on_signer_for) {
        on_signer_for(std::string(id));
    }
    std::lock_guard lock(mutex_);
    const bool present = std::any_of(entries_.begin(), entries_.end(),
                                     [&](const CertificateEntry& entry) { return entry.id == id; });
    if (!present) {
        throw SignatureDeclinedError(std::string(messages::certificate_changed));
    }
    const auto found = signers_.find(id);
    if (found == signers_.end()) {
        throw CertificateNotConfiguredError();
    }
    return found->second;
}

void TestCatalog::release_after_signature(std::string_view id) {
    record("release " + std::string(id));
}

CertificateEntry TestCatalog::add_file(const std::string&, const SharedSecret&) {
    throw std::logic_error("the service never adds files");
}

bool TestCatalog::remove_file(std::string_view) {
    throw std::logic_error("the service never removes files");
}

bool TestCatalog::make_default(std::string_view) {
    throw std::logic_error("the service never changes the default");
}

std::uint64_t TestCatalog::generation() const {
    std::lock_guard lock(mutex_);
    return generation_;
}

std::vector<std::string> TestCatalog::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::vector<std::string> TestCatalog::calls_of(std::string_view kind) const {
    std::vector<std::string> out;
    // The trailing space makes the whole kind match: "release" finds "release 0a1b". A plain
    // "entries" call has no space and is never returned.
    const std::string prefix = std::string(kind) + " ";
    for (const std::string& call : calls()) {
        if (call.rfind(prefix, 0) == 0) {
            out.push_back(call);
        }
    }
    return out;
}

void TestCatalog::clear_calls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
}

void TestCatalog::record(std::string call) const {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
}

}  // namespace quorvel::test
