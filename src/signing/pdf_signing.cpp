/*
 * Signs PDF documents by appending an update that holds a PAdES signature, and saves the result
 * beside the source. The signing core works in memory: it reserves room for the signature, hashes
 * everything around that room, has the digest signed and places the CMS into the gap. The
 * file-level function wraps this with checks, logging, history and statistics. It writes the
 * original followed by the update to a temporary file, then moves that to a free name. The
 * original bytes are never altered, and one signing instant serves the signature, the visible mark
 * and the statistics.
 */
#include "signing/pdf_signing.hpp"

#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/logging.hpp"
#include "core/time_text.hpp"
#include "crypto/certificate.hpp"
#include "crypto/icp_brasil.hpp"
#include "crypto/signer.hpp"
#include "signing/history_record.hpp"
#include "state/agent_state.hpp"

#include <openssl/evp.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <system_error>
#include <utility>

namespace quorvel {
namespace fs = std::filesystem;

namespace {

// The same logger name as for envelopes, so both kinds of file signing appear under one filter.
const char* const LOGGER = "quorvel.gui.tab_sign_file";

// Room left in /Contents besides the certificates: the signed attributes, the signature value
// and the SignedData around them.
constexpr std::size_t CMS_ROOM = 8192;

std::string holder_of(const X509* certificate) {
    return certificate ? describe_certificate(certificate).subject_cn : std::string();
}

// Puts the digits in place of each '#' and copies the other characters: "12345678901" with
// "###.###.###-##" gives "123.456.789-01". When the number of digits does not match the pattern
// exactly, the digits come back ungrouped, so none is dropped or made up.
std::string grouped(const std::string& digits, const char* pattern) {
    std::string out;
    std::size_t next = 0;
    for (const char* p = pattern; *p != '\0'; ++p) {
        if (*p == '#') {
            if (next >= digits.size()) {
                return digits;
            }
            out += digits[next++];
        } else {
            out += *p;
        }
    }
    return next == digits.size() ? out : digits;
}

using DigestContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// The context is owned from the moment it is created, so the throw on a failed start still frees
// it.
DigestContext new_sha256() {
    DigestContext context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
        throw SignFailedError();
    }
    return context;
}

void digest_update(EVP_MD_CTX* context, ByteView bytes) {
    // An empty view may hold a null pointer, so it is not handed to OpenSSL; hashing nothing
    // leaves the state as it was.
    if (!bytes.empty() && EVP_DigestUpdate(context, bytes.data(), bytes.size()) != 1) {
        throw SignFailedError();
    }
}

Bytes digest_final(EVP_MD_CTX* context) {
    Bytes digest(32);
    unsigned int length = 0;
    // Finalizing spends the context: it takes no more data afterwards. The length is checked so
    // that a digest of another size cannot pass as SHA-256.
    if (EVP_DigestFinal_ex(context, digest.data(), &length) != 1 || length != digest.size()) {
        throw SignFailedError();
    }
    return digest;
}

FileSigningOutcome outcome(FileSigningOutcome::Status status, std::string path = {},
                           std::string error = {}) {
    FileSigningOutcome result;
    result.status = status;
    result.path = std::move(path);
    result.error = std::move(error);
    return result;
}

// The signed file, original then update, into the file `path`.
std::error_code write_parts(const fs::path& path, ByteView first, ByteView second) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) {
        return std::make_error_code(std::errc::permission_denied);
    }
    out.write(reinterpret_cast<const char*>(first.data()),
              static_cast<std::streamsize>(first.size()));
    out.write(reinterpret_cast<const char*>(second.data()),
              static_cast<std::streamsize>(second.size()));
    // Closing flushes what is still buffered. The stream is tested after it, so a disk that fills
    // up on the last bytes is reported as a failure.
    out.close();
    if (!out) {
        return std::make_error_code(std::errc::io_error);
    }
    return {};
}

}  // namespace

std::vector<std::string> pdf_mark_lines(const std::shared_ptr<Signer>& signer,
                                        SigningInstant signing_instant) {
    std::vector<std::string> lines;
    const X509* certificate = signer ? signer->certificate() : nullptr;
    lines.push_back("Assinado digitalmente por " + holder_of(certificate));
    if (certificate) {
        const IcpBrasilIdentity identity = read_icp_brasil_identity(certificate);
        // A certificate carrying both numbers shows the CNPJ alone; one with neither gets no such
        // line.
        if (identity.cnpj) {
            lines.push_back("CNPJ: " + grouped(*identity.cnpj, "##.###.###/####-##"));
        } else if (identity.cpf) {
            lines.push_back("CPF: " + grouped(*identity.cpf, "###.###.###-##"));
        }
    }
    const UtcCalendar c = utc_calendar(signing_instant);
    char date[64];
    std::snprintf(date, sizeof date, "Data: %02u/%02u/%04d %02lld:%02lld:%02lld UTC", c.day,
                  c.month, c.year, c.hours, c.minutes, c.seconds);
    lines.emplace_back(date);
    return lines;
}

// Options are taken by value because the time, signer name, mark lines and capacity are filled in
// here, replacing whatever the caller set, before the update is prepared.
SignedPdf sign_pdf(ByteView original, const PdfInspection& inspection, PdfSignatureOptions options,
                   const std::shared_ptr<Signer>& signer) {
    if (!signer || signer->certificate() == nullptr) {
        throw CertificateNotConfiguredError();
    }
    // Whole seconds, read once, so the signing time in the PDF and the one printed in the mark
    // agree.
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    const SigningInstant instant(now);
    options.signing_time = now;
    options.signer_name = holder_of(signer->certificate());
    if (options.appearance) {
        options.appearance_lines = pdf_mark_lines(signer, instant);
    }
    // The room must be fixed before hashing, as the signature's size is not known yet and the gap
    // cannot grow later. A certificate of 2000 bytes with issuers of 1500 and 1300 reserves 2000 +
    // 1500 + 1300 + 8192 = 12992 bytes.
    std::size_t capacity = cert_to_der(signer->certificate()).size() + CMS_ROOM;
    for (const auto& certificate : signer->chain()) {
        capacity += cert_to_der(certificate.get()).size();
    }
    options.contents_capacity = capacity;

    PreparedPdfSignature prepared = prepare_pdf_signature(original, inspection, options);
    // The byte range and the whole signed file both begin with the original: it is hashed once,
    // and the state after it continued for each (what pdf_byte_range_sha256 computes, without
    // reading a large document twice).
    const DigestContext after_original = new_sha256();
    digest_update(after_original.get(), original);
    const DigestContext range = new_sha256();
    // The copy has to be taken now, while the state covers the original and nothing more; from
    // here the two contexts diverge.
    if (EVP_MD_CTX_copy_ex(range.get(), after_original.get()) != 1) {
        throw SignFailedError();
    }
    const ByteView update(prepared.update);
    // The byte range counts from the start of the file, the update from the end of the original.
    // With an original of 1000 bytes, an update of 500 and a gap from 1200 to 1400, contents_begin
    // is 200 and contents_end 400, so update bytes 0 to 199 and 400 to 499 are hashed.
    const std::size_t contents_begin = prepared.byte_range[1] - original.size();
    const std::size_t contents_end = prepared.byte_range[2] - original.size();
    digest_update(range.get(), update.first(contents_begin));
    digest_update(range.get(), update.subspan(contents_end));
    const Bytes cms = sign_pades_cms(digest_final(range.get()), signer);
    try {
        place_pdf_signature(prepared, cms);
    } catch (const std::length_error&) {
        // A CMS too long for the reserved gap is reported as a signing failure instead of leaving
        // as a bare std::length_error.
        throw SignFailedError();
    }
    SignedPdf result;
    // Must follow the placing of the signature, since this hash covers the finished file with the
    // gap filled, and must precede the move of the update below.
    digest_update(after_original.get(), prepared.update);
    result.signed_sha256 = digest_final(after_original.get());
    result.update = std::move(prepared.update);
    result.signing_instant = instant;
    return result;
}

// Looks for a free name in the source's folder: "report.pdf" gives "report-assinado.pdf", then
// "report-assinado (2).pdf" and so on. The name is free just at the moment of the check, so the
// caller still needs a move that refuses to replace.
std::string pades_output_path(const std::string& source_path) {
    const fs::path source = files::path_from_utf8(source_path);
    const fs::path folder = source.parent_path();
    const std::string stem = files::utf8(source.stem());
    std::error_code ec;
    for (int n = 1;; ++n) {
        const std::string name =
            stem + "-assinado" + (n == 1 ? std::string() : " (" + std::to_string(n) + ")") + ".pdf";
        const fs::path candidate = folder / files::path_from_utf8(name);
        // A check that fails does not count as free, and the next number is tried.
        if (!fs::exists(candidate, ec) && !ec) {
            return files::utf8(candidate);
        }
        ec.clear();
        // Bounds the search when every check fails or every name is taken; the candidate returned
        // then may exist.
        if (n > 100000) {
            return files::utf8(candidate);
        }
    }
}

FileSigningOutcome sign_pdf_file_beside(const std::string& source, PdfSignatureOptions options,
                                        const std::shared_ptr<Signer>& signer, Stats& stats,
                                        SignatureHistory* history) {
    using Status = FileSigningOutcome::Status;
    const auto log = logging::get(LOGGER);

    if (!signer) {
        log->warn("sign_file.validation certificate_not_loaded");
        return outcome(Status::no_signer);
    }
    if (source.empty()) {
        log->warn("sign_file.validation missing_input_file");
        return outcome(Status::missing_source);
    }
    const fs::path source_path = files::path_from_utf8(source);
    std::error_code ec;
    if (!fs::is_regular_file(source_path, ec)) {
        log->warn("sign_file.validation file_not_found path={}", source);
        return outcome(Status::source_not_found, source);
    }

    Bytes document;
    if (const std::error_code read_error = files::read_all(source_path, document)) {
        std::string error = read_error.message();
        log->warn("sign_file.os_error read_source path={} err={}", source, error);
        return outcome(Status::read_failed, source, std::move(error));
    }
    log->info("sign_file.start path={} doc_bytes={} format=pades", source, document.size());
    // Opened after the read, so a missing or unreadable source leaves no history entry.
    LocalSignatureRecord record(history, source, document, SignatureFormat::pades, signer);
    SignedPdf signed_pdf;
    try {
        // Inspection sits inside the try, so a SignerError it raises is recorded and returned like
        // one from signing.
        const PdfInspection inspection = inspect_pdf(document);
        signed_pdf = sign_pdf(document, inspection, std::move(options), signer);
    } catch (const SignerError& e) {
        record.failed(e.error_code());
        FileSigningOutcome failed = outcome(Status::sign_failed);
        failed.signer_error = e;
        return failed;
    }

    // A temporary file in the output's folder, moved to the first free name: a file that
    // appears under that name meanwhile is never written over.
    const fs::path folder = source_path.parent_path();
    std::random_device random;
    // Being in the destination folder keeps the move within one directory, and the random number
    // keeps simultaneous signatures from sharing a temporary file.
    const fs::path temporary =
        folder / files::path_from_utf8(".quorvel-" + std::to_string(random()) + ".tmp");
    if (const std::error_code write_error = write_parts(temporary, document, signed_pdf.update)) {
        std::string error = write_error.message();
        // Clears away a partly written file; the result in ec is ignored, because the write error
        // is the one to report.
        fs::remove(temporary, ec);
        log->warn("sign_file.os_error write_pdf path={} err={}", files::utf8(temporary), error);
        record.failed(HISTORY_SAVE_FAILED);
        return outcome(Status::write_failed, files::utf8(temporary), std::move(error));
    }
    std::string output_path;
    for (int attempt = 0;; ++attempt) {
        output_path = pades_output_path(source);
        const std::error_code move_error =
            files::move_without_replacing(temporary, files::path_from_utf8(output_path));
        if (!move_error) {
            break;
        }
        // A name taken between the search and the move leads to a fresh search. Any other error
        // ends the loop at once, as does a collision on the 101st try, and the temporary file is
        // removed.
        if (move_error != std::errc::file_exists || attempt >= 100) {
            std::string error = move_error.message();
            fs::remove(temporary, ec);
            log->warn("sign_file.os_error write_pdf path={} err={}", output_path, error);
            record.failed(HISTORY_SAVE_FAILED);
            return outcome(Status::write_failed, output_path, std::move(error));
        }
    }

    // Settled once the file stands under its final name, with the hash of the original and update
    // together.
    record.signed_ok(signed_pdf.signed_sha256);
    const std::string output_name = files::utf8(files::path_from_utf8(output_path).filename());
    stats.record_sign(output_name, stats_local_text(signed_pdf.signing_instant), true);
    log->info("sign_file.saved path={}", output_path);
    return outcome(Status::saved, output_path);
}

}  // namespace quorvel
