#include "server/http_parser.hpp"

#include "core/text.hpp"

#include <fmt/format.h>

#include <limits>

namespace quorvel::http {
namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r';
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_token_char(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c)) {
        return true;
    }
    switch (c) {
        case '!':
        case '#':
        case '$':
        case '%':
        case '&':
        case '\'':
        case '*':
        case '+':
        case '-':
        case '.':
        case '^':
        case '_':
        case '`':
        case '|':
        case '~':
            return true;
        default:
            return false;
    }
}

std::string_view strip_line_end(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) {
        line.remove_suffix(1);
    }
    return line;
}

std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool ieq(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) {
            return false;
        }
    }
    return true;
}

// "HTTP/<digits>.<digits>", each part at most 10 digits; returns the major number.
std::optional<unsigned long long> version_major(std::string_view word) {
    constexpr std::string_view prefix = "HTTP/";
    if (word.substr(0, prefix.size()) != prefix) {
        return std::nullopt;
    }
    const std::string_view number = word.substr(prefix.size());
    const std::size_t dot = number.find('.');
    if (dot == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view major = number.substr(0, dot);
    const std::string_view minor = number.substr(dot + 1);
    for (std::string_view part : {major, minor}) {
        if (part.empty() || part.size() > 10) {
            return std::nullopt;
        }
        for (char c : part) {
            if (!is_digit(c)) {
                return std::nullopt;
            }
        }
    }
    unsigned long long value = 0;
    for (char c : major) {
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value;
}

}  // namespace

std::optional<std::string_view> RequestHead::header(std::string_view name) const {
    for (const Header& h : headers) {
        if (ieq(h.name, name)) {
            return std::string_view(h.value);
        }
    }
    return std::nullopt;
}

std::vector<std::string_view> split_words(std::string_view line) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && is_blank(line[i])) ++i;
        const std::size_t start = i;
        while (i < line.size() && !is_blank(line[i])) ++i;
        if (i > start) {
            words.push_back(line.substr(start, i - start));
        }
    }
    return words;
}

std::optional<long long> parse_whole_number(std::string_view text) {
    std::string_view s = trim_blanks(text);
    while (!s.empty() && s.front() == '\n') s.remove_prefix(1);
    while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
    s = trim_blanks(s);
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) {
        return std::nullopt;
    }
    constexpr long long max = std::numeric_limits<long long>::max();
    long long value = 0;
    for (char c : s) {
        if (!is_digit(c)) {
            return std::nullopt;
        }
        const int digit = c - '0';
        value = value > (max - digit) / 10 ? max : value * 10 + digit;
    }
    return negative ? -value : value;
}

RequestParser::RequestParser(ParserLimits limits) : limits_(limits) {}

RequestParser::Result RequestParser::reject(int status, std::string message) {
    rejection_.status = status;
    rejection_.message = std::move(message);
    rejection_.request_line = status == 414 ? std::string() : head_.request_line;
    state_ = Result::rejected;
    return state_;
}

RequestParser::Result RequestParser::feed(std::string_view data, std::size_t& consumed) {
    consumed = 0;
    if (state_ != Result::need_more) {
        return state_;
    }
    while (consumed < data.size()) {
        const std::size_t nl = data.find('\n', consumed);
        if (nl == std::string_view::npos) {
            pending_.append(data.substr(consumed));
            consumed = data.size();
            const std::size_t limit =
                have_request_line_ ? limits_.max_header_line : limits_.max_request_line;
            // One byte of slack: the line may still end in CR, which is not part of it.
            if (pending_.size() > limit + 1) {
                return have_request_line_ ? reject(431, "Line too long")
                                          : reject(414, "Request line too long");
            }
            return state_;
        }
        const std::string_view piece = data.substr(consumed, nl - consumed);
        consumed = nl + 1;
        Result result;
        if (pending_.empty()) {
            result = take_line(piece);
        } else {
            pending_.append(piece);
            const std::string line = std::move(pending_);
            pending_.clear();
            result = take_line(line);
        }
        if (result != Result::need_more) {
            return result;
        }
    }
    return state_;
}

RequestParser::Result RequestParser::finish() {
    if (state_ != Result::need_more) {
        return state_;
    }
    const std::string line = std::move(pending_);
    pending_.clear();
    if (!have_request_line_ || !line.empty()) {
        if (take_line(line) != Result::need_more) {
            return state_;
        }
    }
    if (!have_request_line_) {
        state_ = Result::empty;
        return state_;
    }
    state_ = Result::complete;
    return state_;
}

RequestParser::Result RequestParser::take_line(std::string_view line) {
    line = strip_line_end(line);
    return have_request_line_ ? take_header_line(line) : take_request_line(line);
}

RequestParser::Result RequestParser::take_request_line(std::string_view line) {
    if (line.size() > limits_.max_request_line) {
        return reject(414, "Request line too long");
    }
    head_.request_line = std::string(trim_blanks(line));
    const std::vector<std::string_view> words = split_words(line);
    if (words.empty()) {
        state_ = Result::empty;
        return state_;
    }
    if (words.size() >= 3) {
        const std::string_view version = words.back();
        const auto major = version_major(version);
        if (!major) {
            return reject(400, "Bad request version");
        }
        if (*major >= 2) {
            return reject(505, fmt::format("Invalid HTTP version ({})",
                                           sanitize_for_log(version.substr(5), 40)));
        }
    }
    if (words.size() != 3) {
        return reject(400, "Bad request syntax");
    }
    head_.method = std::string(words[0]);
    std::string_view target = words[1];
    if (target.size() >= 2 && target[0] == '/' && target[1] == '/') {
        while (target.size() > 1 && target[1] == '/') target.remove_prefix(1);
    }
    head_.target = std::string(target);
    head_.version = std::string(words[2]);
    have_request_line_ = true;
    return state_;
}

RequestParser::Result RequestParser::take_header_line(std::string_view line) {
    if (line.empty()) {
        state_ = Result::complete;
        return state_;
    }
    if (line.size() > limits_.max_header_line) {
        return reject(431, "Line too long");
    }
    if (head_.headers.size() >= limits_.max_header_count) {
        return reject(431, "Too many headers");
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
        return reject(400, "Bad header line");
    }
    const std::string_view name = line.substr(0, colon);
    for (char c : name) {
        if (!is_token_char(c)) {
            return reject(400, "Bad header line");
        }
    }
    head_.headers.push_back(
        Header{std::string(name), std::string(trim_ows(line.substr(colon + 1)))});
    return state_;
}

}  // namespace quorvel::http
