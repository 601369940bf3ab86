/*
 * Builds the history entries of signatures and makes sure a local signing attempt leaves one at
 * most. A LocalSignatureRecord gathers what is known before signing, the document's name, size and
 * hash and the signer's certificate, and holds it until an outcome arrives. Both outcomes and the
 * destructor go through one private write, which passes the entry on once. The final step adds the
 * time and absorbs every exception, so keeping history cannot break the signature it describes.
 */
#include "signing/history_record.hpp"

#include "core/files.hpp"
#include "core/hex.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"
#include "crypto/certificate.hpp"
#include "crypto/icp_brasil.hpp"
#include "crypto/openssl_util.hpp"
#include "crypto/signer.hpp"

#include <chrono>
#include <utility>

namespace quorvel {
namespace {

HistoryCertificate with_identity(std::string id, std::string holder,
                                 const IcpBrasilIdentity& identity) {
    HistoryCertificate certificate;
    certificate.id = std::move(id);
    certificate.holder = std::move(holder);
    // An identity number the certificate lacks becomes an empty string.
    certificate.cpf = identity.cpf.value_or(std::string());
    certificate.cnpj = identity.cnpj.value_or(std::string());
    return certificate;
}

}  // namespace

HistoryCertificate history_certificate(const X509* certificate) {
    // The id is the hex SHA-256 of the whole DER certificate, so a renewed certificate gets
    // another id even for the same holder.
    return with_identity(to_hex(sha256(cert_to_der(certificate))),
                         describe_certificate(certificate).subject_cn,
                         read_icp_brasil_identity(certificate));
}

HistoryCertificate history_certificate(const CertificateEntry& entry) {
    return with_identity(entry.id, entry.info.subject_cn, entry.identity);
}

HistoryEntry history_entry_of(std::string document_name, std::uint64_t size, ByteView sha256,
                              SignatureFormat format) {
    HistoryEntry entry;
    entry.document = std::move(document_name);
    entry.size = size;
    entry.sha256 = to_hex(sha256);
    entry.format = format;
    return entry;
}

void write_history_entry(SignatureHistory& history, HistoryEntry entry) noexcept {
    try {
        // Stamped at writing, not when the record was begun, and cut down to whole milliseconds.
        entry.time =
            std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
        history.append(entry);
    } catch (...) {
        // append reports its own failures; this is memory or a bug, never worth the answer.
        try {
            logging::get("quorvel.history")
                ->error(logging::with_trace("history.write_failed", std::current_exception()));
        } catch (...) {
        }
    }
}

LocalSignatureRecord::LocalSignatureRecord(SignatureHistory* history,
                                           const std::string& source_path, ByteView document,
                                           SignatureFormat format,
                                           const std::shared_ptr<Signer>& signer)
    : history_(history) {
    if (!history_) {
        return;
    }
    // Just the file name is kept, without its folders, and it is sanitized before it enters the
    // entry.
    const std::string name = files::utf8(files::path_from_utf8(source_path).filename());
    entry_ = history_entry_of(sanitize_for_log(name), document.size(), sha256(document), format);
    // A missing signer or certificate leaves the certificate part of the entry at its defaults.
    if (const X509* certificate = signer ? signer->certificate() : nullptr) {
        entry_.certificate = history_certificate(certificate);
    }
}

// Does nothing after signed_ok() or failed(), because write() has by then cleared the history
// pointer.
LocalSignatureRecord::~LocalSignatureRecord() {
    write(HistoryOutcome::failed, HISTORY_INTERNAL_ERROR, {});
}

void LocalSignatureRecord::signed_ok(ByteView signed_sha256) {
    write(HistoryOutcome::signed_ok, {}, signed_sha256);
}

void LocalSignatureRecord::failed(std::string_view error_code) {
    write(HistoryOutcome::failed, error_code, {});
}

void LocalSignatureRecord::write(HistoryOutcome outcome, std::string_view error_code,
                                 ByteView signed_sha256) {
    if (!history_) {
        return;
    }
    SignatureHistory& history = *history_;
    // Cleared before the entry is moved away, so a later call, the destructor's included, returns
    // early and does not write an emptied entry.
    history_ = nullptr;  // once
    entry_.outcome = outcome;
    entry_.error_code = std::string(error_code);
    if (!signed_sha256.empty()) {
        entry_.signed_sha256 = to_hex(signed_sha256);
    }
    write_history_entry(history, std::move(entry_));
}

}  // namespace quorvel
