/*
 * Checks date-time formatting, the zero value and differences, all against one fixed local moment
 * that sample() builds.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "platform/DateTime.h"

namespace {

// 2026-03-04 05:06:07.089 local time.
TDateTime sample() {
    // std::tm counts years from 1900 and months from 0. tm_isdst -1 lets mktime decide daylight
    // saving, so the hour stays 5 in any time zone.
    std::tm tm{};
    tm.tm_year = 126;
    tm.tm_mon = 2;
    tm.tm_mday = 4;
    tm.tm_hour = 5;
    tm.tm_min = 6;
    tm.tm_sec = 7;
    tm.tm_isdst = -1;
    // mktime gives whole seconds; the extra 89 ms exercise the millisecond field.
    return TDateTime::FromUnixMilliseconds(int64_t{std::mktime(&tm)} * 1000 + 89);
}

}  // namespace

TEST(DateTime, Format) {
    struct Case {
        const char* format;
        const char* text;
    } cases[] = {
        {"hh:nn:ss.zzz", "05:06:07.089"},
        {"HH:NN:SS.ZZZ", "05:06:07.089"},
        {"h:n:s.z", "5:6:7.89"},
        {"yyyy-mm-dd", "2026-03-04"},
        {"yy/m/d", "26/3/4"},
        {"h:nn am/pm", "5:06 am"},
        {"hh AM/PM", "05 AM"},
        {"\"at\" hh 'h'", "at 05 h"},
        {"[hh]", "[05]"},
        {"", "2026-03-04 05:06:07"},
    };
    // Letter case is ignored, and a single letter drops the zero padding ("z" gives 89, not 089).
    // The am/pm marker keeps the format's case, quoted text is copied as it is, and an empty
    // format gives the default date and time form.
    for (const auto& c : cases) EXPECT_EQ(FormatDateTime(c.format, sample()), c.text) << c.format;
}

TEST(DateTime, AfternoonInTwelveHourForm) {
    // Twelve hours later the hour is 17: a/p turns it into "5 p", while hh alone stays on the
    // 24-hour clock.
    EXPECT_EQ(FormatDateTime("h a/p", sample().AddSeconds(12 * 3600)), "5 p");
    EXPECT_EQ(FormatDateTime("hh", sample().AddSeconds(12 * 3600)), "17");
}

TEST(DateTime, ZeroAndDifferences) {
    EXPECT_TRUE(TDateTime().IsZero());
    EXPECT_FALSE(TDateTime::Now().IsZero());
    const TDateTime a = sample();
    const TDateTime b = a.AddMilliseconds(125999);
    // 125999 ms is 125 whole seconds and 2 whole minutes, so differences truncate.
    // SecondsBetween(b, a) being positive shows the order of the arguments does not matter.
    EXPECT_EQ(MilliSecondsBetween(a, b), 125999);
    EXPECT_EQ(SecondsBetween(b, a), 125);
    EXPECT_EQ(MinutesBetween(a, b), 2);
    EXPECT_LT(a, b);
}
