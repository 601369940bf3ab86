#pragma once

#include <chrono>
#include <ctime>
#include <string>

namespace quorvel {

using MicrosecondInstant =
    std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;

// The calendar fields of an instant in UTC, worked out from the proleptic Gregorian calendar
// rather than by gmtime (no shared buffer, no platform variant, no range of time_t).
struct UtcCalendar {
    int year;
    unsigned month;    // 1 to 12
    unsigned day;      // 1 to 31
    unsigned weekday;  // 0 is Sunday
    long long hours;
    long long minutes;
    long long seconds;
    long long micros;
};
UtcCalendar utc_calendar(MicrosecondInstant instant);

// "YYYY-MM-DDTHH:MM:SS+00:00" in UTC, with ".ffffff" before the offset only when the
// microseconds are not zero.
std::string iso_utc_text(MicrosecondInstant instant);

// The calendar fields of `seconds` on the local wall clock (localtime_r, or localtime_s on Windows;
// the plain localtime shares one buffer between threads).
std::tm local_calendar(std::time_t seconds);

// The statistics' form of an instant, successes and failures alike: "DD/MM/YYYY HH:MM:SS" on the
// local wall clock, followed by the zone's offset from UTC at that instant, as in
// "30/06/2025 22:02:03 (hora local, UTC-03:00)".
std::string stats_local_text(std::chrono::system_clock::time_point instant);

}  // namespace quorvel
