/*
 * Keeps an in-memory certificate store for tests, backed by certificates issued on the spot from
 * the shared test PKI, so signing runs with real keys. An entry is put in, opened by unlock,
 * handed out by signer_for and locked again by release_after_signature. Calls that open, sign,
 * release, add, remove or set the default are logged before their outcome is decided, so refused
 * attempts show up in the logs too. One mutex guards the entries, the logs and the generation
 * counter, which moves when the entries change.
 */
#include "fake_catalog.hpp"

#include "core/errors.hpp"
#include "core/hex.hpp"
#include "core/messages.hpp"
#include "crypto/certificate.hpp"
#include "crypto/openssl_util.hpp"

#include <algorithm>
#include <chrono>

namespace quorvel::test {

IcpBrasilIdentity e_cpf(const std::string& cpf) {
    IcpBrasilIdentity identity;
    identity.type = IcpBrasilType::e_cpf;
    identity.cpf = cpf;
    identity.level = "A3";
    return identity;
}

IcpBrasilIdentity e_cnpj(const std::string& cnpj, const std::string& company) {
    IcpBrasilIdentity identity;
    identity.type = IcpBrasilType::e_cnpj;
    identity.cnpj = cnpj;
    identity.company_name = company;
    identity.responsible_name = "Responsável Teste";
    identity.responsible_cpf = "11144477735";
    identity.level = "A1";
    return identity;
}

std::string FakeCatalog::put(const FakeCertificate& certificate) {
    const std::lock_guard lock(mutex_);
    return put_locked(certificate);
}

// Expects mutex_ to be held already: put and add_file both lock before calling, and locking again
// here would take the same mutex twice. The new entry goes at the end of held_, which add_file
// relies on.
std::string FakeCatalog::put_locked(const FakeCertificate& certificate) {
    using namespace std::chrono;
    CertOptions options = CertOptions::with_cn(certificate.holder);
    // The expired window runs from 400 days ago to 30 days ago: 370 days long and over for a
    // month.
    if (certificate.expired) {
        options.not_before_at = floor<seconds>(system_clock::now()) - hours(24 * 400);
        options.not_after_at = floor<seconds>(system_clock::now()) - hours(24 * 30);
    }
    Issued issued = TestPki::shared().issue(KeyType::P256, options);
    Held held;
    // The DER, the id and the description all read issued, so they must come before it is moved
    // into the signer. The id is the hex SHA-256 of the DER, so der has to be filled first.
    held.entry.der = std::make_shared<const Bytes>(cert_to_der(issued.cert.get()));
    held.entry.id = to_hex(sha256(*held.entry.der));
    held.entry.source = certificate.source;
    held.entry.is_default = certificate.is_default;
    held.entry.info = describe_certificate(issued.cert.get());
    held.entry.identity = certificate.identity;
    held.entry.location = certificate.source == CertificateKind::token
                              ? "Token de teste"
                              : "/tmp/" + certificate.holder;
    held.entry.access = certificate.access;
    held.secret = certificate.secret;
    held.signer = std::make_shared<TestSigner>(std::move(issued));
    // Copied out because held is moved from on the next line.
    const std::string id = held.entry.id;
    held_.push_back(std::move(held));
    ++generation_;
    return id;
}

// Drops the entry whatever its source or default flag, unlike remove_file, and leaves no log
// record. The generation moves even when no entry matched.
void FakeCatalog::pull(const std::string& id) {
    const std::lock_guard lock(mutex_);
    held_.erase(
        std::remove_if(held_.begin(), held_.end(), [&](const Held& h) { return h.entry.id == id; }),
        held_.end());
    ++generation_;
}

X509* FakeCatalog::certificate(const std::string& id) const {
    const std::lock_guard lock(mutex_);
    for (const Held& h : held_) {
        if (h.entry.id == id) {
            return h.signer->certificate();
        }
    }
    return nullptr;
}

std::vector<CertificateEntry> FakeCatalog::entries() const {
    const std::lock_guard lock(mutex_);
    std::vector<CertificateEntry> out;
    for (const Held& h : held_) {
        out.push_back(h.entry);
    }
    return out;
}

std::optional<CertificateEntry> FakeCatalog::find(std::string_view id) const {
    const std::lock_guard lock(mutex_);
    for (const Held& h : held_) {
        if (h.entry.id == id) {
            return h.entry;
        }
    }
    return std::nullopt;
}

// A wrong secret or an unknown id returns a failure with its message and leaves entries and
// generation untouched. On success the secret is kept in given, because signer_for compares it
// again.
UnlockResult FakeCatalog::unlock(std::string_view id, const SharedSecret& secret, bool remember) {
    const std::lock_guard lock(mutex_);
    unlocks_.push_back(UnlockCall{std::string(id), secret.str(), remember});
    for (Held& h : held_) {
        if (h.entry.id != id) {
            continue;
        }
        // A PIN-pad's PIN is typed on the reader: what the window passes is ignored.
        if (h.entry.access != CertificateAccess::pin_pad && secret.str() != h.secret) {
            return UnlockResult{false, WRONG_SECRET};
        }
        h.entry.access = CertificateAccess::open;
        h.remembered = remember;
        h.given = secret;
        ++generation_;
        return UnlockResult{true, {}};
    }
    return UnlockResult{false, std::string(messages::certificate_changed)};
}

// Each refusal has its own exception: an entry that is not open, a kept secret that does not
// match, and an id that is not held.
std::shared_ptr<Signer> FakeCatalog::signer_for(std::string_view id) {
    const std::lock_guard lock(mutex_);
    signers_asked_.emplace_back(id);
    for (const Held& h : held_) {
        if (h.entry.id == id) {
            if (h.entry.access != CertificateAccess::open) {
                throw CertificateNotConfiguredError();
            }
            // Being open is not enough: the secret kept by unlock must match too, unless the entry
            // has none.
            if (!h.secret.empty() && h.given.str() != h.secret) {
                throw CertificateInvalidError();
            }
            return h.signer;
        }
    }
    throw SignatureDeclinedError(std::string(messages::certificate_changed));
}

void FakeCatalog::release_after_signature(std::string_view id) {
    const std::lock_guard lock(mutex_);
    releases_.emplace_back(id);
    for (Held& h : held_) {
        // Remembered entries and those without a secret stay as they are, so a later signature
        // needs no new unlock.
        if (h.entry.id == id && !h.remembered && !h.secret.empty()) {
            h.given.wipe();
            h.given.reset();
            h.entry.access = h.entry.source == CertificateKind::token
                                 ? CertificateAccess::needs_pin
                                 : CertificateAccess::needs_password;
            ++generation_;
        }
    }
}

CertificateEntry FakeCatalog::add_file(const std::string& path, const SharedSecret& password) {
    const std::lock_guard lock(mutex_);
    files_added_.emplace_back(path, password.str());
    // A wrong password leaves next_file_ in place, so a retry can still succeed; a successful add
    // uses it up, and the next call throws until another is set.
    if (!next_file_ || password.str() != next_file_->secret) {
        throw CertificateInvalidError("Senha incorreta ou arquivo inválido.");
    }
    // Copied before the reset, which destroys the stored value.
    FakeCertificate file = *next_file_;
    next_file_.reset();
    // The password given here is only checked, not kept, so the added file still needs unlock
    // before signing.
    file.access = CertificateAccess::needs_password;
    put_locked(file);
    // The lock is still held, so the last element is the one just added.
    return held_.back().entry;
}

bool FakeCatalog::remove_file(std::string_view id) {
    const std::lock_guard lock(mutex_);
    removed_.emplace_back(id);
    // Only a PKCS#12 file that is not the default can go; a token, the default or an unknown id
    // gives false.
    const auto it = std::find_if(held_.begin(), held_.end(), [&](const Held& h) {
        return h.entry.id == id && h.entry.source == CertificateKind::pkcs12_file &&
               !h.entry.is_default;
    });
    if (it == held_.end()) {
        return false;
    }
    held_.erase(it);
    ++generation_;
    return true;
}

bool FakeCatalog::make_default(std::string_view id) {
    const std::lock_guard lock(mutex_);
    defaults_made_.emplace_back(id);
    const bool known =
        std::any_of(held_.begin(), held_.end(), [&](const Held& h) { return h.entry.id == id; });
    // Checked before the loop, which would otherwise clear the present default when the id is
    // unknown.
    if (!known) {
        return false;
    }
    for (Held& h : held_) {
        h.entry.is_default = h.entry.id == id;
    }
    ++generation_;
    return true;
}

// This and the log getters below return copies made under the lock, so a test can inspect them
// while another thread keeps adding calls.
std::vector<UnlockCall> FakeCatalog::unlocks() const {
    const std::lock_guard lock(mutex_);
    return unlocks_;
}
std::vector<std::string> FakeCatalog::releases() const {
    const std::lock_guard lock(mutex_);
    return releases_;
}
std::vector<std::string> FakeCatalog::signers_asked() const {
    const std::lock_guard lock(mutex_);
    return signers_asked_;
}
std::vector<std::pair<std::string, std::string>> FakeCatalog::files_added() const {
    const std::lock_guard lock(mutex_);
    return files_added_;
}
std::vector<std::string> FakeCatalog::removed() const {
    const std::lock_guard lock(mutex_);
    return removed_;
}
std::vector<std::string> FakeCatalog::defaults_made() const {
    const std::lock_guard lock(mutex_);
    return defaults_made_;
}

}  // namespace quorvel::test
