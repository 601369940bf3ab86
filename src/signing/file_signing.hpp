#pragma once

#include "core/errors.hpp"

#include <memory>
#include <optional>
#include <string>

namespace quorvel {

class SignatureHistory;
class Signer;
class Stats;

// Name of the envelope written for a source file: its last path component plus ".p7s".
std::string p7s_output_name(const std::string& source_path);

// How a signature of a local file ended. The words shown to the person are the caller's to
// choose; this carries what they need.
struct FileSigningOutcome {
    enum class Status {
        saved,             // `path`: the envelope written
        no_signer,         // no active signer: nothing else was checked
        missing_source,    // the source text is empty
        missing_folder,    // the folder text is empty
        source_not_found,  // `path`: the source, which is not an existing regular file
        folder_unusable,   // `path`: the folder, which could not be created or is no folder
        read_failed,       // `path`: the source
        sign_failed,       // `signer_error`
        write_failed,      // `path`: the output file
    };

    Status status = Status::saved;
    std::string path;
    // The operating system's text for a file-system failure.
    std::string error;
    // The failure of the signature itself (its code and the message for the user).
    std::optional<SignerError> signer_error;
};

// Signs the file `source` with `signer` into an attached CAdES-BES envelope, written as
// "<name>.p7s" into `folder` (created with its missing parents; an existing envelope of that name
// is replaced), and records the success in `stats`. The checks come in a fixed order: the signer,
// the source text, the folder text, the source file, the folder. Every outcome but a signing
// failure is logged here; "sign_file.gui_error" is the caller's to write once the person has
// seen the failure. Failures outside SignerError and the file system are thrown. Runs on any
// thread: it shares nothing but `signer` and `stats`, which guard themselves.
// With `history`, the signature (made or failed once the source was read) is recorded there as
// asked by "Arquivo local".
FileSigningOutcome sign_file_into_folder(const std::string& source, const std::string& folder,
                                         const std::shared_ptr<Signer>& signer, Stats& stats,
                                         SignatureHistory* history = nullptr);

}  // namespace quorvel
