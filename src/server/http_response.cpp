#include "server/http_response.hpp"

#include "core/version.hpp"

#include <fmt/format.h>
#include <boost/beast/http/status.hpp>

#include <ctime>

namespace quorvel::http {

std::string_view reason_phrase(int status) {
    const auto text = boost::beast::http::obsolete_reason(
        static_cast<boost::beast::http::status>(static_cast<unsigned>(status)));
    return {text.data(), text.size()};
}

std::string http_date(std::chrono::system_clock::time_point when) {
    static constexpr const char* DAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", DAYS[utc.tm_wday], utc.tm_mday,
                       MONTHS[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
}

std::string status_line_and_server_headers(int status) {
    return fmt::format("HTTP/1.0 {} {}\r\nServer: {}\r\nDate: {}\r\n", status,
                       reason_phrase(status), SERVER_SOFTWARE,
                       http_date(std::chrono::system_clock::now()));
}

std::string html_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out.push_back(c);
        }
    }
    return out;
}

}  // namespace quorvel::http
