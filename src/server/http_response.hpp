#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace quorvel::http {

// The standard reason phrase of a status code ("Not Found"); "Unknown" for codes without one.
std::string_view reason_phrase(int status);

// An instant in the HTTP date format: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string http_date(std::chrono::system_clock::time_point when);

// The status line and the `Server` and `Date` headers that begin every answer.
std::string status_line_and_server_headers(int status);

// Escapes the characters that HTML gives a meaning to (&, <, >, ").
std::string html_escape(std::string_view text);

}  // namespace quorvel::http
