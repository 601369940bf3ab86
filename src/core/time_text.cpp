/*
 * Turns instants into calendar fields and into two fixed text forms. The UTC form rests on pure
 * calendar arithmetic, while the local form asks the system for the wall-clock fields and works
 * out the zone's offset from them.
 */
#include "core/time_text.hpp"

#include <fmt/format.h>

#include <ctime>

namespace quorvel {

UtcCalendar utc_calendar(MicrosecondInstant instant) {
    using namespace std::chrono;
    // floor goes to the earlier day even before 1970, so the time of day is never negative: one
    // microsecond before the epoch gives 1969-12-31 23:59:59.999999.
    const auto day = floor<days>(instant);
    const year_month_day ymd{day};
    const hh_mm_ss<microseconds> hms{instant - day};
    return {int(ymd.year()),           unsigned(ymd.month()),   unsigned(ymd.day()),
            weekday{day}.c_encoding(), hms.hours().count(),     hms.minutes().count(),
            hms.seconds().count(),     hms.subseconds().count()};
}

std::string iso_utc_text(MicrosecondInstant instant) {
    const UtcCalendar c = utc_calendar(instant);
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day,
                                  c.hours, c.minutes, c.seconds);
    if (c.micros != 0) {
        out += fmt::format(".{:06}", c.micros);
    }
    out += "+00:00";
    return out;
}

std::tm local_calendar(std::time_t seconds) {
    std::tm local{};
#if defined(_WIN32)
    // The two functions take their arguments in opposite order.
    localtime_s(&local, &seconds);
#else
    localtime_r(&seconds, &local);
#endif
    return local;
}

std::string stats_local_text(std::chrono::system_clock::time_point instant) {
    using namespace std::chrono;
    const std::time_t seconds = system_clock::to_time_t(instant);
    const std::tm local = local_calendar(seconds);
    // The offset is the local wall-clock reading taken as if it were UTC, less the instant.
    const sys_seconds wall =
        sys_days{year{local.tm_year + 1900} / (local.tm_mon + 1) / local.tm_mday} +
        hours{local.tm_hour} + minutes{local.tm_min} + std::chrono::seconds{local.tm_sec};
    // Measured from the whole second that gave the local fields, so a fraction in instant cannot
    // shift it. Local 22:02:03 against 01:02:03 UTC the next day gives -180.
    const long long offset_minutes =
        duration_cast<minutes>(wall - system_clock::from_time_t(seconds)).count();
    // The sign is printed apart, so -210 minutes reads "-03:30" with no second minus.
    const long long magnitude = offset_minutes < 0 ? -offset_minutes : offset_minutes;
    return fmt::format("{:02}/{:02}/{:04} {:02}:{:02}:{:02} (hora local, UTC{}{:02}:{:02})",
                       local.tm_mday, local.tm_mon + 1, local.tm_year + 1900, local.tm_hour,
                       local.tm_min, local.tm_sec, offset_minutes < 0 ? '-' : '+', magnitude / 60,
                       magnitude % 60);
}

}  // namespace quorvel
