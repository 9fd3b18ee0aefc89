#pragma once
// Wall-clock date-times for the log, the running-time display and the timers.

#include <cstdint>
#include <string>
#include <string_view>

// A point in local wall-clock time with millisecond resolution, or the cleared ("zero")
// value, which stands for "not set".
class TDateTime {
public:
    TDateTime() = default;
    static TDateTime Now();
    static TDateTime FromUnixMilliseconds(int64_t ms) { return TDateTime(ms); }

    bool IsZero() const { return ms_ == kZero; }
    int64_t UnixMilliseconds() const { return ms_; }

    TDateTime AddMilliseconds(int64_t ms) const { return TDateTime(ms_ + ms); }
    TDateTime AddSeconds(int64_t s) const { return AddMilliseconds(s * 1000); }

    friend bool operator==(TDateTime a, TDateTime b) = default;
    friend auto operator<=>(TDateTime a, TDateTime b) = default;

private:
    static constexpr int64_t kZero = INT64_MIN;
    explicit TDateTime(int64_t ms) : ms_(ms) {}
    int64_t ms_ = kZero;
};

// Absolute differences, truncated to whole units.
int64_t MilliSecondsBetween(TDateTime a, TDateTime b);
int64_t SecondsBetween(TDateTime a, TDateTime b);
int64_t MinutesBetween(TDateTime a, TDateTime b);

// Formats a local time. Notation (letters in any case):
//   yyyy / yy   year, four or two digits     mm / m   month        dd / d   day
//   hh / h      hour (00-23, or 01-12 with am/pm)    nn / n   minutes
//   ss / s      seconds                      zzz / z  milliseconds
//   am/pm, a/p  the half of the day, in the case written
//   "..." or '...'  literal text; any other character stands for itself.
// An empty format gives "yyyy-mm-dd hh:nn:ss".
std::string FormatDateTime(std::string_view format, TDateTime time);
