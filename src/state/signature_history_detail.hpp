#pragma once

// The private part of the signature history: the reader behind read_newest_first, visible to the
// tests that check how little of a large history it reads.

#include "state/history_file.hpp"
#include "state/signature_history.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::history_detail {

// One file of the history as it was when the reader was made.
struct HistorySource {
    std::string name;  // for the log
    std::unique_ptr<history_file::ReadHandle> handle;
};

// Reads files backwards in chunks and yields their lines newest first, never holding more than a
// chunk and the line it is in; lines that are not entries are skipped and counted.
class FileHistoryReader final : public HistoryReader {
public:
    // Lines longer than this are not entries; they are skipped without being held whole.
    static constexpr std::size_t MAX_LINE = std::size_t{1} << 20;
    static constexpr std::size_t FIRST_CHUNK = 4 * 1024;
    static constexpr std::size_t MAX_CHUNK = 64 * 1024;

    // `sources` newest file first.
    explicit FileHistoryReader(std::vector<HistorySource> sources);

    std::vector<HistoryEntry> next(std::size_t count) override;
    bool at_end() const override { return !lookahead_; }

    std::uint64_t bytes_read() const { return bytes_read_; }
    std::size_t skipped() const { return skipped_; }

private:
    std::optional<HistoryEntry> fetch();
    // Reads the next chunk of the current file, or moves to the next file; false at the end.
    bool load();
    void take_lines(std::string data);
    void begin_source();

    std::vector<HistorySource> sources_;
    std::size_t source_ = 0;
    std::uint64_t pos_ = 0;  // bytes of the current file not yet read, from its start
    std::size_t chunk_ = FIRST_CHUNK;
    std::string carry_;        // the part read of a line that begins before pos_
    bool at_tail_ = true;      // no line end seen yet from the end of the current file
    bool discarding_ = false;  // inside a line longer than MAX_LINE
    // Whole lines in file order, taken from the back; `unended_in` marks a file's last line that
    // has no line end (torn by a crash unless it parses) with the file it ends.
    struct Line {
        std::string text;
        const HistorySource* unended_in = nullptr;
    };
    std::vector<Line> lines_;
    std::optional<HistoryEntry> lookahead_;
    std::uint64_t bytes_read_ = 0;
    std::size_t skipped_ = 0;
};

}  // namespace quorvel::history_detail
