/*
 * Fills in the history entry of one signature request and picks the certificate it names. begin()
 * stores the entry, the setters declared with the class note how the request went, and write()
 * combines them into one outcome and hands the entry over. The two recorded_certificate()
 * functions produce the kind of certificate that write() takes, from a set's offer or from a lone
 * signer.
 */
#include "server/sign_record.hpp"

#include "core/hex.hpp"
#include "crypto/signer.hpp"
#include "signing/history_record.hpp"

#include <algorithm>
#include <utility>

namespace quorvel {

void SignRecord::begin(std::shared_ptr<SignatureHistory> history, HistoryEntry entry) {
    // Without a history entry_ stays empty, so ready() is false and write() does nothing.
    if (!history) {
        return;
    }
    history_ = std::move(history);
    entry_ = std::move(entry);
}

void SignRecord::write(std::optional<HistoryCertificate> certificate) noexcept {
    if (!ready()) {
        return;
    }
    HistoryEntry entry = std::move(*entry_);
    // Emptied before writing, so that a second call finds ready() false and the entry is not
    // written twice.
    entry_.reset();
    switch (*settled_) {
        case ConfirmationOutcome::approved:
            // Approval alone is not success: without signed_ok() the entry counts as failed.
            entry.outcome = signed_ ? HistoryOutcome::signed_ok : HistoryOutcome::failed;
            break;
        case ConfirmationOutcome::declined:
            entry.outcome = HistoryOutcome::declined;
            break;
        case ConfirmationOutcome::timed_out:
            entry.outcome = HistoryOutcome::timed_out;
            break;
        case ConfirmationOutcome::abandoned:
            entry.outcome = HistoryOutcome::abandoned;
            break;
    }
    // write() is noexcept, so an exception from these copies has to be stopped here.
    try {
        if (entry.outcome == HistoryOutcome::failed) {
            entry.error_code =
                error_code_.empty() ? std::string(HISTORY_INTERNAL_ERROR) : error_code_;
        }
        if (signed_ && !signed_sha256_.empty()) {
            entry.signed_sha256 = to_hex(signed_sha256_);
        }
        entry.certificate = std::move(certificate);
    } catch (...) {
        // Out of memory for a few short texts: the entry as it stands is still worth writing.
    }
    write_history_entry(*history_, std::move(entry));
}

HistoryCertificate recorded_certificate(const std::vector<CertificateEntry>& offered,
                                        const CertificateCatalog& catalog, const std::string& id) {
    const auto found =
        std::find_if(offered.begin(), offered.end(),
                     [&id](const CertificateEntry& entry) { return entry.id == id; });
    if (found != offered.end()) {
        return history_certificate(*found);
    }
    // Approved, yet not offered: the set changed meanwhile.
    if (const std::optional<CertificateEntry> entry = catalog.find(id)) {
        return history_certificate(*entry);
    }
    HistoryCertificate unknown;
    unknown.id = id;
    return unknown;
}

std::optional<HistoryCertificate> recorded_certificate(const Signer* signer) {
    const X509* certificate = signer ? signer->certificate() : nullptr;
    if (!certificate) {
        return std::nullopt;
    }
    return history_certificate(certificate);
}

}  // namespace quorvel
