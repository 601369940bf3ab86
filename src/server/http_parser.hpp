#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::http {

// Bounds on the request head; a request beyond them gets the parser's own error page.
struct ParserLimits {
    std::size_t max_request_line = 8192;  // bytes, line end excluded
    std::size_t max_header_line = 8192;   // bytes, line end excluded
    std::size_t max_header_count = 100;
};

struct Header {
    std::string name;
    std::string value;
};

// The request line and headers of one HTTP/1.0 request.
struct RequestHead {
    std::string request_line;  // as received, without line end and surrounding blanks
    std::string method;
    std::string target;  // a leading run of slashes is reduced to one
    std::string version;
    std::vector<Header> headers;  // in the order received

    // The first header of that name, compared case-insensitively.
    std::optional<std::string_view> header(std::string_view name) const;
};

// An answer the parser gives by itself (400, 414, 431, 505) instead of passing the request on.
struct ParserRejection {
    int status = 400;
    std::string message;
    std::string request_line;  // what the access line shows; empty when the line was too long
};

// Incremental parser of a request head. Lines may end in CR LF or in a bare LF. The request line
// is checked as soon as it is complete, so a bad version is answered without reading headers.
class RequestParser {
public:
    enum class Result {
        need_more,  // feed more bytes
        complete,   // head() is ready; bytes after `consumed` begin the body
        rejected,   // rejection() tells the answer
        empty,      // the client sent no request line at all: drop the connection
    };

    explicit RequestParser(ParserLimits limits = {});

    // Consumes bytes of the head. `consumed` is set to how many bytes of `data` belong to it.
    Result feed(std::string_view data, std::size_t& consumed);
    // The client closed its side: a pending line is taken as the last line of the head.
    Result finish();

    const RequestHead& head() const { return head_; }
    RequestHead& head() { return head_; }
    const ParserRejection& rejection() const { return rejection_; }

private:
    Result take_line(std::string_view line);
    Result take_request_line(std::string_view line);
    Result take_header_line(std::string_view line);
    Result reject(int status, std::string message);

    ParserLimits limits_;
    RequestHead head_;
    ParserRejection rejection_;
    std::string pending_;  // the current, not yet terminated line
    bool have_request_line_ = false;
    Result state_ = Result::need_more;
};

// Splits the request line into words on ASCII blanks.
std::vector<std::string_view> split_words(std::string_view line);

// The whole number a header such as Content-Length holds: optional surrounding blanks, an optional
// sign, decimal digits. Values beyond the range of long long saturate. nullopt when it is not one.
std::optional<long long> parse_whole_number(std::string_view text);

}  // namespace quorvel::http
