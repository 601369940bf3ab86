#include "core/time_text.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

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

TEST(TimeText, UtcCalendarHasTheFieldsAndWeekdayOfTheInstant) {
    struct Case {
        MicrosecondInstant instant;
        UtcCalendar fields;
    };
    const Case cases[] = {
        {at(1970, 1, 1, 0, 0, 0, 0), {1970, 1, 1, 4, 0, 0, 0, 0}},
        {at(1994, 11, 6, 8, 49, 37, 0), {1994, 11, 6, 0, 8, 49, 37, 0}},
        {at(2024, 2, 29, 23, 59, 59, 999999), {2024, 2, 29, 4, 23, 59, 59, 999999}},
        {at(2100, 3, 1, 0, 0, 0, 1), {2100, 3, 1, 1, 0, 0, 0, 1}},  // 2100 is not a leap year
        // Before 1970 the fraction still counts forward from the whole second before it.
        {at(1969, 12, 31, 23, 59, 59, 500000), {1969, 12, 31, 3, 23, 59, 59, 500000}},
    };
    for (const Case& c : cases) {
        const UtcCalendar got = utc_calendar(c.instant);
        SCOPED_TRACE(iso_utc_text(c.instant));
        EXPECT_EQ(got.year, c.fields.year);
        EXPECT_EQ(got.month, c.fields.month);
        EXPECT_EQ(got.day, c.fields.day);
        EXPECT_EQ(got.weekday, c.fields.weekday);
        EXPECT_EQ(got.hours, c.fields.hours);
        EXPECT_EQ(got.minutes, c.fields.minutes);
        EXPECT_EQ(got.seconds, c.fields.seconds);
        EXPECT_EQ(got.micros, c.fields.micros);
    }
}

// The C library's UTC breakdown agrees at every instant of a walk over three centuries, in steps
// that land on every weekday and on many hours, minutes and seconds.
TEST(TimeText, UtcCalendarAgreesWithGmtime) {
    const long long step = 86400LL * 37 + 3600LL * 5 + 60 * 7 + 11;
    for (long long s = -2208988800LL; s < 7258118400LL; s += step) {  // 1900 to 2200
        const std::time_t seconds = static_cast<std::time_t>(s);
        std::tm expected{};
#if defined(_WIN32)
        if (s < 0) {
            continue;  // gmtime_s takes no instant before 1970
        }
        ASSERT_EQ(gmtime_s(&expected, &seconds), 0);
#else
        ASSERT_NE(gmtime_r(&seconds, &expected), nullptr);
#endif
        const UtcCalendar got = utc_calendar(MicrosecondInstant(std::chrono::seconds(s)));
        ASSERT_EQ(got.year, expected.tm_year + 1900) << s;
        ASSERT_EQ(got.month, unsigned(expected.tm_mon + 1)) << s;
        ASSERT_EQ(got.day, unsigned(expected.tm_mday)) << s;
        ASSERT_EQ(got.weekday, unsigned(expected.tm_wday)) << s;
        ASSERT_EQ(got.hours, expected.tm_hour) << s;
        ASSERT_EQ(got.minutes, expected.tm_min) << s;
        ASSERT_EQ(got.seconds, expected.tm_sec) << s;
    }
}

// Sets the TZ variable for the life of the object.
class ZoneScope {
public:
    explicit ZoneScope(const char* zone) {
        const char* saved = std::getenv("TZ");
        had_ = saved != nullptr;
        previous_ = saved ? saved : "";
        set_zone(zone);
    }
    ~ZoneScope() {
        if (had_) {
            set_zone(previous_.c_str());
        } else {
#if defined(_WIN32)
            _putenv_s("TZ", "");  // an empty value removes it
            _tzset();
#else
            unsetenv("TZ");
            tzset();
#endif
        }
    }
    ZoneScope(const ZoneScope&) = delete;
    ZoneScope& operator=(const ZoneScope&) = delete;

    static void set_zone(const char* zone) {
#if defined(_WIN32)
        _putenv_s("TZ", zone);
        _tzset();
#else
        setenv("TZ", zone, 1);
        tzset();
#endif
    }

private:
    bool had_ = false;
    std::string previous_;
};

TEST(TimeText, StatisticsTextIsLocalWithTheZoneOffset) {
    struct Case {
        const char* zone;
        MicrosecondInstant instant;
        const char* text;
    };
    const Case cases[] = {
#if defined(_WIN32)
        // The C runtime of Windows reads TZ in its own form only: name, hours west of UTC.
        {"BRT3", at(2025, 7, 1, 1, 2, 3, 999999), "30/06/2025 22:02:03 (hora local, UTC-03:00)"},
#else
        // A zone far from UTC makes a difference between local and UTC visible.
        {"America/Sao_Paulo", at(2025, 7, 1, 1, 2, 3, 999999),
         "30/06/2025 22:02:03 (hora local, UTC-03:00)"},
        {"UTC", at(2024, 12, 31, 23, 59, 59, 0), "31/12/2024 23:59:59 (hora local, UTC+00:00)"},
        {"Asia/Kolkata", at(2026, 3, 5, 7, 8, 9, 0), "05/03/2026 12:38:09 (hora local, UTC+05:30)"},
        // Summer time: the offset is the one in force at the instant.
        {"Europe/Lisbon", at(2025, 7, 1, 12, 0, 0, 0),
         "01/07/2025 13:00:00 (hora local, UTC+01:00)"},
        {"Europe/Lisbon", at(2025, 1, 1, 12, 0, 0, 0),
         "01/01/2025 12:00:00 (hora local, UTC+00:00)"},
        {"America/St_Johns", at(2025, 1, 1, 12, 0, 0, 0),
         "01/01/2025 08:30:00 (hora local, UTC-03:30)"},
#endif
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.zone);
        const ZoneScope zone(c.zone);
        EXPECT_EQ(stats_local_text(c.instant), c.text);
    }
}

}  // namespace
