#include "core/time_text.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

using namespace quorvel;
using namespace std::chrono;

namespace {

MicrosecondInstant at(int y, unsigned mo, unsigned d, int h, int mi, int s, long long us) {
    return sys_days{year{y} / mo / d} + hours{h} + minutes{mi} + seconds{s} + microseconds{us};
}

TEST(TimeText, IsoTextShowsMicrosecondsOnlyWhenThereAreAny) {
    const std::pair<MicrosecondInstant, const char*> cases[] = {
        {at(2026, 3, 15, 23, 59, 59, 0), "2026-03-15T23:59:59+00:00"},
        {at(2026, 3, 15, 23, 59, 59, 1), "2026-03-15T23:59:59.000001+00:00"},
        {at(2024, 2, 29, 0, 0, 0, 500000), "2024-02-29T00:00:00.500000+00:00"},
        {at(1999, 12, 31, 9, 5, 7, 999999), "1999-12-31T09:05:07.999999+00:00"},
    };
    for (const auto& [instant, text] : cases) {
        EXPECT_EQ(iso_utc_text(instant), text);
    }
}

TEST(TimeText, StatisticsTextOfASigningInstantIsUtc) {
    EXPECT_EQ(stats_utc_text(at(2026, 3, 5, 7, 8, 9, 999999)), "05/03/2026 07:08:09");
    EXPECT_EQ(stats_utc_text(at(2024, 12, 31, 23, 59, 59, 0)), "31/12/2024 23:59:59");
}

TEST(TimeText, StatisticsTextOfAFailureIsLocal) {
    // A zone far from UTC makes a difference between local and UTC visible.
    const char* saved = std::getenv("TZ");
    const std::string previous = saved ? saved : "";
#if defined(_WIN32)
    // The C runtime of Windows reads TZ in its own form: name, hours west of UTC.
    _putenv_s("TZ", "BRT3");
    _tzset();
#else
    setenv("TZ", "America/Sao_Paulo", 1);
    tzset();
#endif
    const auto instant = sys_days{year{2025} / 7 / 1} + hours{1} + minutes{2} + seconds{3};
    EXPECT_EQ(stats_local_text(instant), "30/06/2025 22:02:03");  // UTC-3
#if defined(_WIN32)
    _putenv_s("TZ", previous.c_str());  // an empty value removes it
    _tzset();
#else
    if (saved)
        setenv("TZ", previous.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
#endif
}

}  // namespace
