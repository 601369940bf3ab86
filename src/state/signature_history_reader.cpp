#include "state/signature_history_detail.hpp"

#include "core/logging.hpp"

#include <algorithm>
#include <utility>

namespace quorvel::history_detail {
namespace {

std::shared_ptr<spdlog::logger> logger() {
    return logging::get("quorvel.history");
}

}  // namespace

FileHistoryReader::FileHistoryReader(std::vector<HistorySource> sources)
    : sources_(std::move(sources)) {
    begin_source();
    lookahead_ = fetch();
}

void FileHistoryReader::begin_source() {
    pos_ = source_ < sources_.size() ? sources_[source_].handle->size() : 0;
    chunk_ = FIRST_CHUNK;
    carry_.clear();
    at_tail_ = true;
    discarding_ = false;
}

std::vector<HistoryEntry> FileHistoryReader::next(std::size_t count) {
    std::vector<HistoryEntry> entries;
    while (entries.size() < count && lookahead_) {
        entries.push_back(std::move(*lookahead_));
        lookahead_ = fetch();
    }
    return entries;
}

std::optional<HistoryEntry> FileHistoryReader::fetch() {
    for (;;) {
        while (!lines_.empty()) {
            Line line = std::move(lines_.back());
            lines_.pop_back();
            if (auto entry = parse_history_entry(line.text)) {
                return entry;
            }
            ++skipped_;
            if (line.unended_in) {
                logger()->warn("history.torn_line_skipped file={} bytes={}", line.unended_in->name,
                               line.text.size());
            }
        }
        if (!load()) {
            return std::nullopt;
        }
    }
}

bool FileHistoryReader::load() {
    while (source_ < sources_.size()) {
        if (pos_ > 0) {
            const std::size_t size =
                static_cast<std::size_t>(std::min<std::uint64_t>(chunk_, pos_));
            chunk_ = std::min(chunk_ * 2, MAX_CHUNK);
            std::string data(size, '\0');
            if (const std::error_code error =
                    sources_[source_].handle->read_at(pos_ - size, data.data(), size)) {
                logger()->warn("history.read_failed file={} reason={}", sources_[source_].name,
                               error.message());
                ++source_;
                begin_source();
                continue;
            }
            pos_ -= size;
            bytes_read_ += size;
            take_lines(std::move(data));
            return true;
        }
        // The start of the file: what is carried is its first line.
        if (!carry_.empty()) {
            lines_.push_back({std::move(carry_), at_tail_ ? &sources_[source_] : nullptr});
        } else if (discarding_) {
            ++skipped_;
        }
        ++source_;
        begin_source();
        if (!lines_.empty()) {
            return true;
        }
    }
    return false;
}

void FileHistoryReader::take_lines(std::string data) {
    if (discarding_) {
        // Inside an overlong line: everything up to the line end before it is dropped.
        const std::size_t end = data.rfind('\n');
        if (end == std::string::npos) {
            return;
        }
        ++skipped_;
        discarding_ = false;
        at_tail_ = false;
        data.resize(end + 1);
    } else {
        data += carry_;
        carry_.clear();
    }
    // Segments between line ends. The first one continues before pos_ unless the file starts
    // here; the last one is followed by a line end already read, or by the end of the file.
    std::size_t first_end = data.find('\n');
    if (first_end == std::string::npos) {
        carry_ = std::move(data);
        if (carry_.size() > MAX_LINE) {
            carry_.clear();
            carry_.shrink_to_fit();
            discarding_ = true;
        }
        return;
    }
    std::vector<Line> found;
    std::size_t start = first_end + 1;
    while (start <= data.size()) {
        const std::size_t end = data.find('\n', start);
        const std::size_t stop = end == std::string::npos ? data.size() : end;
        if (stop > start) {
            const bool unended = end == std::string::npos && at_tail_;
            found.push_back(
                {data.substr(start, stop - start), unended ? &sources_[source_] : nullptr});
        }
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    at_tail_ = false;
    data.resize(first_end);
    carry_ = std::move(data);
    if (carry_.size() > MAX_LINE) {
        carry_.clear();
        discarding_ = true;
    }
    // Newer lines already waiting stay at the back, where they are taken first.
    found.insert(found.end(), std::make_move_iterator(lines_.begin()),
                 std::make_move_iterator(lines_.end()));
    lines_ = std::move(found);
}

}  // namespace quorvel::history_detail
