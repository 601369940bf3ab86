#pragma once

// A signature request's entry in the person's history: begun with the question put to the user,
// completed as the request goes on, and written once its end is known.

#include "core/bytes.hpp"
#include "state/certificate_catalog.hpp"
#include "state/confirmation.hpp"
#include "state/signature_history.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel {

class Signer;

// The entry of one request; nothing is kept or written without a history.
class SignRecord {
public:
    // Begins the entry when there is a history: who asked and for what.
    void begin(std::shared_ptr<SignatureHistory> history, HistoryEntry entry);
    // How the question was settled.
    void settled(ConfirmationOutcome outcome) { settled_ = outcome; }
    // The code of the failure that decided the answer (used when the approved signature failed).
    void failed(std::string error_code) { error_code_ = std::move(error_code); }
    // The SHA-256 of the signed PDF, kept for an entry whose signature is made.
    void signed_pdf(Bytes signed_sha256) { signed_sha256_ = std::move(signed_sha256); }
    // The signature was made and is answered.
    void signed_ok() { signed_ = true; }
    // Whether an entry waits to be written: begun and settled.
    bool ready() const { return entry_.has_value() && settled_.has_value(); }
    // Writes the entry once, naming `certificate`; waits for the disk. A failed write is the
    // history's to log.
    void write(std::optional<HistoryCertificate> certificate) noexcept;

private:
    std::shared_ptr<SignatureHistory> history_;
    std::optional<HistoryEntry> entry_;
    std::optional<ConfirmationOutcome> settled_;
    bool signed_ = false;
    Bytes signed_sha256_;
    std::string error_code_;
};

// The certificate an entry names when the user's set offered `offered`: the one of `id` as it was
// offered, else as the set knows it now, else by its id alone.
HistoryCertificate recorded_certificate(const std::vector<CertificateEntry>& offered,
                                        const CertificateCatalog& catalog, const std::string& id);
// Without a set: the signer's certificate; none when it holds none.
std::optional<HistoryCertificate> recorded_certificate(const Signer* signer);

}  // namespace quorvel
