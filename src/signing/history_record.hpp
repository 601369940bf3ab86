#pragma once

// What a signature request puts into the person's history besides its outcome: the certificate
// as the history names it, and the entry's common part, for the service and the sign-file tab.

#include "core/bytes.hpp"
#include "core/signature_format.hpp"
#include "state/certificate_catalog.hpp"
#include "state/signature_history.hpp"

#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace quorvel {

class Signer;

// The error code of a local signature made but not saved: the person holds no signed file.
inline constexpr std::string_view HISTORY_SAVE_FAILED = "WRITE_FAILED";
// The error code of a failure outside the error family.
inline constexpr std::string_view HISTORY_INTERNAL_ERROR = "INTERNAL_ERROR";

// The certificate's id, holder (the subject's common name) and CPF or CNPJ, read from it.
HistoryCertificate history_certificate(const X509* certificate);
// The same from an entry of the user's set, which has read them already.
HistoryCertificate history_certificate(const CertificateEntry& entry);

// The entry of a document of that name, size and SHA-256, with its outcome and time still to be
// set.
HistoryEntry history_entry_of(std::string document_name, std::uint64_t size, ByteView sha256,
                              SignatureFormat format);

// The entry written into `history` with the time of now; a failed write is the history's to log
// and keep. Never throws: a signature is answered whether or not its entry could be written.
void write_history_entry(SignatureHistory& history, HistoryEntry entry) noexcept;

// The sign-file tab's entry of one local file, begun once the file was read ("Arquivo local", the
// signer's certificate) and written once, by signed_ok() or failed(). One still unwritten when it
// goes (an exception left the signature) is written as failed with INTERNAL_ERROR. Without a
// history nothing is computed or written.
class LocalSignatureRecord {
public:
    LocalSignatureRecord(SignatureHistory* history, const std::string& source_path,
                         ByteView document, SignatureFormat format,
                         const std::shared_ptr<Signer>& signer);
    ~LocalSignatureRecord();
    LocalSignatureRecord(const LocalSignatureRecord&) = delete;
    LocalSignatureRecord& operator=(const LocalSignatureRecord&) = delete;

    // `signed_sha256`: a signed PDF's, empty for an envelope.
    void signed_ok(ByteView signed_sha256 = {});
    void failed(std::string_view error_code);

private:
    void write(HistoryOutcome outcome, std::string_view error_code, ByteView signed_sha256);

    SignatureHistory* history_;
    HistoryEntry entry_;
};

}  // namespace quorvel
