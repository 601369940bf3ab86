#pragma once

#include <chrono>
#include <ctime>
#include <string>

namespace quorvel {

using MicrosecondInstant =
    std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;

// "YYYY-MM-DDTHH:MM:SS+00:00" in UTC, with ".ffffff" before the offset only when the
// microseconds are not zero.
std::string iso_utc_text(MicrosecondInstant instant);

// "DD/MM/YYYY HH:MM:SS" of the instant in UTC (the statistics' form of a signing instant).
std::string stats_utc_text(MicrosecondInstant instant);

// The calendar fields of `seconds` on the local wall clock (localtime_r, or localtime_s on Windows;
// the plain localtime shares one buffer between threads).
std::tm local_calendar(std::time_t seconds);

// "DD/MM/YYYY HH:MM:SS" of the instant on the local wall clock.
std::string stats_local_text(std::chrono::system_clock::time_point instant);

}  // namespace quorvel
