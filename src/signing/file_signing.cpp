/*
 * Turns one local file into an attached CAdES envelope on disk. The request is checked first, then
 * the source is read whole, signed in memory and written to the folder, so a failed signature
 * leaves no output file behind. Failures the code expects come back as a FileSigningOutcome, while
 * other exceptions pass through to the caller. The history record is opened between reading and
 * signing: earlier failures leave no entry, later ones do. The statistics count a signature after
 * its envelope has been written.
 */
#include "signing/file_signing.hpp"

#include "core/files.hpp"
#include "core/logging.hpp"
#include "core/time_text.hpp"
#include "crypto/cades_sign.hpp"
#include "signing/history_record.hpp"
#include "state/agent_state.hpp"

#include <filesystem>
#include <system_error>
#include <utility>

namespace quorvel {
namespace fs = std::filesystem;

namespace {

// The lines keep the logger they were always written under, the sign-file tab's: consoles and
// saved logs are read and filtered by that name.
const char* const LOGGER = "quorvel.gui.tab_sign_file";

FileSigningOutcome outcome(FileSigningOutcome::Status status, std::string path = {},
                           std::string error = {}) {
    FileSigningOutcome result;
    result.status = status;
    result.path = std::move(path);
    result.error = std::move(error);
    return result;
}

// Creates the folder with every missing parent; one that exists already is accepted, a file in
// its place is not.
std::error_code make_folder(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    // A file standing where the folder should be is caught here, whatever create_directories said
    // about it. The second test of ec keeps a failure of is_directory itself from being
    // overwritten with not_a_directory.
    if (!ec && !fs::is_directory(folder, ec) && !ec) {
        ec = std::make_error_code(std::errc::not_a_directory);
    }
    return ec;
}

}  // namespace

// The source's own extension stays, so "/docs/a.pdf" gives "a.pdf.p7s" and files that differ only
// by extension get separate envelopes.
std::string p7s_output_name(const std::string& source_path) {
    return files::utf8(files::path_from_utf8(source_path).filename()) + ".p7s";
}

FileSigningOutcome sign_file_into_folder(const std::string& source, const std::string& folder,
                                         const std::shared_ptr<Signer>& signer, Stats& stats,
                                         SignatureHistory* history) {
    using Status = FileSigningOutcome::Status;
    const auto log = logging::get(LOGGER);

    // Without a signer nothing else is worth checking: the person has a certificate to load
    // first, whatever the fields hold.
    if (!signer) {
        log->warn("sign_file.validation certificate_not_loaded");
        return outcome(Status::no_signer);
    }
    if (source.empty()) {
        log->warn("sign_file.validation missing_input_file");
        return outcome(Status::missing_source);
    }
    if (folder.empty()) {
        log->warn("sign_file.validation missing_output_dir");
        return outcome(Status::missing_folder);
    }

    const fs::path source_path = files::path_from_utf8(source);
    std::error_code ec;
    // With an error code passed in, a missing path, a folder and a path that cannot be examined
    // all give false instead of throwing, and end in the same outcome.
    if (!fs::is_regular_file(source_path, ec)) {
        log->warn("sign_file.validation file_not_found path={}", source);
        return outcome(Status::source_not_found, source);
    }

    // A folder created here stays even when a later step fails.
    const fs::path folder_path = files::path_from_utf8(folder);
    if (const std::error_code folder_error = make_folder(folder_path)) {
        std::string error = folder_error.message();
        log->warn("sign_file.os_error create_out_dir path={} err={}", folder, error);
        return outcome(Status::folder_unusable, folder, std::move(error));
    }

    Bytes document;
    if (const std::error_code read_error = files::read_all(source_path, document)) {
        std::string error = read_error.message();
        log->warn("sign_file.os_error read_source path={} err={}", source, error);
        return outcome(Status::read_failed, source, std::move(error));
    }
    log->info("sign_file.start path={} doc_bytes={}", source, document.size());
    // From here on, any way out that has not settled the record, an exception included, makes its
    // destructor write a failed entry.
    LocalSignatureRecord record(history, source, document, SignatureFormat::cades, signer);
    std::pair<Bytes, SigningInstant> signed_result;
    try {
        signed_result = sign_bytes_cades_attached(document, signer);
    } catch (const SignerError& e) {
        record.failed(e.error_code());
        // No path is given, since neither the source nor the output is at fault; the details
        // travel in signer_error.
        FileSigningOutcome failed = outcome(Status::sign_failed);
        failed.signer_error = e;
        return failed;
    }

    const std::string output_name = p7s_output_name(source);
    const fs::path output = folder_path / files::path_from_utf8(output_name);
    const std::string output_path = files::utf8(output);
    if (const std::error_code write_error = files::write_all(output, signed_result.first)) {
        std::string error = write_error.message();
        log->warn("sign_file.os_error write_p7s path={} err={}", output_path, error);
        // The signature was made, but the person has no file to use, so the history shows a
        // failure and the statistics are left alone.
        record.failed(HISTORY_SAVE_FAILED);
        return outcome(Status::write_failed, output_path, std::move(error));
    }

    // The entry is settled before the statistics are touched, so an exception from them can no
    // longer turn it into a failure.
    record.signed_ok();
    // The time comes from the signature itself, not from a second reading of the clock.
    stats.record_sign(output_name, stats_local_text(signed_result.second), true);
    log->info("sign_file.saved path={}", output_path);
    return outcome(Status::saved, output_path);
}

}  // namespace quorvel
