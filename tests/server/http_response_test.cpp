// The HTTP date of the `Date` header, byte for byte.

#include "server/http_response.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace quorvel::http {
namespace {

using namespace std::chrono;

TEST(HttpDate, IsTheImfFixdateOfTheInstantInUtc) {
    struct Case {
        sys_days day;
        seconds in_day;
        const char* text;
    };
    const Case cases[] = {
        {sys_days{1994y / November / 6}, 8h + 49min + 37s, "Sun, 06 Nov 1994 08:49:37 GMT"},
        {sys_days{1970y / January / 1}, 0s, "Thu, 01 Jan 1970 00:00:00 GMT"},
        {sys_days{2024y / February / 29}, 23h + 59min + 59s, "Thu, 29 Feb 2024 23:59:59 GMT"},
        {sys_days{2000y / March / 1}, 12h, "Wed, 01 Mar 2000 12:00:00 GMT"},
        {sys_days{2026y / December / 31}, 1s, "Thu, 31 Dec 2026 00:00:01 GMT"},
        {sys_days{2038y / January / 19}, 3h + 14min + 8s, "Tue, 19 Jan 2038 03:14:08 GMT"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(http_date(c.day + c.in_day), c.text);
        // A fraction of a second does not round up.
        EXPECT_EQ(http_date(c.day + c.in_day + 999ms), c.text);
    }
}

}  // namespace
}  // namespace quorvel::http
