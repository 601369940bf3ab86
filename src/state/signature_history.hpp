#pragma once

// The person's record of every signature request that reached a dialog or the signer: one JSON
// object per line in an append-only file in the user's data folder, each entry on disk before
// the page gets its answer, read back newest first by the window. Nothing of it is reachable
// over HTTP.

#include "core/signature_format.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

// How a request ended.
enum class HistoryOutcome { signed_ok, declined, timed_out, abandoned, failed };

// The outcome's code in the file: "signed", "declined", "timed_out", "abandoned", "failed".
std::string_view history_outcome_code(HistoryOutcome outcome);
std::optional<HistoryOutcome> history_outcome_from_code(std::string_view code);
// What the person reads: "Assinado", "Recusado", "Sem resposta", "Abandonado", "Falhou".
std::string_view history_outcome_label(HistoryOutcome outcome);

// The certificate shown or chosen: its id (SHA-256 of the DER, lower-case hex), the holder's
// name, and the CPF or CNPJ (digits only) where it has one.
struct HistoryCertificate {
    std::string id;
    std::string holder;
    std::string cpf;
    std::string cnpj;
};

// What the window's sign-file tab records as who asked.
inline constexpr std::string_view HISTORY_LOCAL_FILE = "Arquivo local";

struct HistoryEntry {
    std::chrono::sys_time<std::chrono::milliseconds> time{};  // UTC
    std::string request_id;                                   // empty for the sign-file tab
    std::optional<std::string> origin;  // the page's origin; nullopt for the sign-file tab
    std::string document;               // the name, cleaned as shown on screen
    std::uint64_t size = 0;             // of the document, in bytes
    std::string sha256;                 // of the document, lower-case hex
    SignatureFormat format = SignatureFormat::cades;
    std::optional<HistoryCertificate> certificate;  // the one chosen, else the one shown
    HistoryOutcome outcome = HistoryOutcome::failed;
    std::string error_code;     // with failed: the error's code
    std::string signed_sha256;  // a signed PDF: the SHA-256 of the signed file

    // "Arquivo local" or the origin.
    std::string site() const;
};

// One line of the file, without its line end: {"v": 1, ...} with the members the README names.
std::string history_entry_json(const HistoryEntry& entry);
// The entry of one line; nullopt for a line that is not a whole entry of version 1 (a torn line,
// garbage, another version).
std::optional<HistoryEntry> parse_history_entry(std::string_view line);

// The entries as CSV for spreadsheet programs used in Brazil: UTF-8 with a byte-order mark, ";"
// between cells, CRLF line ends, a header row, cells quoted where needed; a cell that begins with
// "=", "+", "-", "@", a tab or a carriage return gets a leading "'" so that no text becomes a
// formula. Times in local time.
void write_history_csv(std::ostream& out, const std::vector<HistoryEntry>& entries);

struct HistoryLimits {
    std::uint64_t rotate_bytes = std::uint64_t{20} << 20;  // the file is rotated past this size
    std::size_t kept_files = 5;                            // rotated files kept beside it
};

// $XDG_DATA_HOME/quorvel/historico.jsonl (else ~/.local/share/quorvel/historico.jsonl);
// %APPDATA%\quorvel\historico.jsonl on Windows. The folder is not created here.
std::filesystem::path default_history_path();

// Reads entries newest first, a page at a time, across the current file and the rotated ones.
class HistoryReader {
public:
    virtual ~HistoryReader() = default;
    // Up to `count` further entries, newest first; fewer only at the end. Lines that are not
    // entries are skipped.
    virtual std::vector<HistoryEntry> next(std::size_t count) = 0;
    virtual bool at_end() const = 0;
};

// The history file and its rotated predecessors (historico.jsonl.1 newest … .5 oldest). Every
// member may be called from any thread.
class SignatureHistory {
public:
    explicit SignatureHistory(std::filesystem::path file, HistoryLimits limits = {});
    ~SignatureHistory();
    SignatureHistory(const SignatureHistory&) = delete;
    SignatureHistory& operator=(const SignatureHistory&) = delete;

    const std::filesystem::path& file() const { return file_; }

    // Appends the entry as one line and flushes it to the disk (fdatasync; FlushFileBuffers on
    // Windows) before returning; creates the folder and the file (mode 0600) when missing;
    // starts on a new line after a torn last line; rotates past the size limit. False when it
    // could not be written: the failure is logged ("history.write_failed"), kept for
    // last_failure(), and nothing is thrown.
    bool append(const HistoryEntry& entry);

    // The last write failure's text for the Status tab, until a later write succeeds.
    std::optional<std::string> last_failure() const;

    // A reader from the newest entry back to the oldest, as the files are now.
    std::unique_ptr<HistoryReader> read_newest_first() const;

    // The newest entry, if any (the Status tab's "Última Assinatura").
    std::optional<HistoryEntry> newest() const;

    // Removes the file and every rotated one.
    void clear();

    // Called after each append and clear (on the caller's thread), for the window to refresh.
    void set_listener(std::function<void()> listener);

private:
    const std::filesystem::path file_;
    const HistoryLimits limits_;
    mutable std::mutex mutex_;
    std::optional<std::string> last_failure_;
    std::function<void()> listener_;
};

}  // namespace quorvel
