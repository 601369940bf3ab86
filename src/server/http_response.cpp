#include "server/http_response.hpp"

#include "core/time_text.hpp"
#include "core/version.hpp"

#include <fmt/format.h>
#include <boost/beast/http/status.hpp>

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
    const UtcCalendar utc = utc_calendar(std::chrono::floor<std::chrono::seconds>(when));
    return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", DAYS[utc.weekday], utc.day,
                       MONTHS[utc.month - 1], utc.year, utc.hours, utc.minutes, utc.seconds);
}

std::string status_line_and_server_headers(int status) {
    // The date text changes once a second; each thread keeps the last one it made.
    thread_local std::chrono::sys_seconds cached_second{};
    thread_local std::string cached_date;
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    if (now != cached_second || cached_date.empty()) {
        cached_second = now;
        cached_date = http_date(now);
    }
    std::string out = "HTTP/1.0 ";
    out += std::to_string(status);
    out += ' ';
    out += reason_phrase(status);
    out += "\r\nServer: ";
    out += SERVER_SOFTWARE;
    out += "\r\nDate: ";
    out += cached_date;
    out += "\r\n";
    return out;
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
