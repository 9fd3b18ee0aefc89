/*
 * Measures and formats times held as Unix milliseconds. FormatDateTime walks the format once:
 * quoted text is copied, am/pm and a/p markers become the half of the day, and runs of y, m, d, h,
 * n, s or z in either case become local-time fields. Every other character passes through.
 */
#include "platform/DateTime.h"

#include <chrono>
#include <cstdlib>
#include <ctime>

TDateTime TDateTime::Now() {
    using namespace std::chrono;
    return TDateTime(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

int64_t MilliSecondsBetween(TDateTime a, TDateTime b) {
    // The difference is absolute, so the order of the arguments does not matter.
    return std::llabs(a.UnixMilliseconds() - b.UnixMilliseconds());
}

// Integer division truncates: 1999 ms apart is 1 second.
int64_t SecondsBetween(TDateTime a, TDateTime b) { return MilliSecondsBetween(a, b) / 1000; }

int64_t MinutesBetween(TDateTime a, TDateTime b) { return MilliSecondsBetween(a, b) / 60000; }

namespace {

void appendNumber(std::string& out, int value, int width) {
    std::string digits = std::to_string(value);
    // This only pads; a value wider than width is written whole.
    if (static_cast<int>(digits.size()) < width) out.append(width - digits.size(), '0');
    out += digits;
}

bool startsWithNoCase(std::string_view s, size_t pos, std::string_view prefix) {
    // Callers pass pos below s.size(), so this cannot wrap. Only s is folded to lower case, so
    // prefix must be lower case.
    if (s.size() - pos < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        char c = s[pos + i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

// Counts the characters from pos that equal lower in either case; setting bit 0x20 turns an
// upper-case ASCII letter into its lower-case form.
size_t runLength(std::string_view s, size_t pos, char lower) {
    size_t n = 0;
    while (pos + n < s.size() && (s[pos + n] | 0x20) == lower) ++n;
    return n;
}

}  // namespace

std::string FormatDateTime(std::string_view format, TDateTime time) {
    if (format.empty()) format = "yyyy-mm-dd hh:nn:ss";
    // A zero TDateTime prints as the epoch in local time.
    const int64_t ms = time.IsZero() ? 0 : time.UnixMilliseconds();
    // Rounds toward minus infinity so millis stays in 0..999: ms -1 gives seconds -1 and millis
    // 999.
    std::time_t seconds = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
    const int millis = static_cast<int>(ms - static_cast<int64_t>(seconds) * 1000);
    std::tm tm{};
    localtime_r(&seconds, &tm);

    // Decided once for the whole format, so one marker anywhere makes every h field 12-hour.
    const bool twelveHour = format.find("am/pm") != std::string_view::npos ||
                            format.find("AM/PM") != std::string_view::npos ||
                            format.find("a/p") != std::string_view::npos ||
                            format.find("A/P") != std::string_view::npos;

    std::string out;
    out.reserve(format.size() + 8);
    for (size_t i = 0; i < format.size();) {
        const char c = format[i];
        // The quotes themselves are dropped; an unclosed quote takes the rest of the format.
        if (c == '"' || c == '\'') {
            size_t end = format.find(c, i + 1);
            if (end == std::string_view::npos) end = format.size();
            out.append(format.substr(i + 1, end - i - 1));
            i = end + 1;
            continue;
        }
        if (startsWithNoCase(format, i, "am/pm")) {
            // The case of the first letter decides the output: "Am/pm" gives "AM".
            const bool upper = format[i] == 'A';
            out += tm.tm_hour < 12 ? (upper ? "AM" : "am") : (upper ? "PM" : "pm");
            i += 5;
            continue;
        }
        if (startsWithNoCase(format, i, "a/p")) {
            const bool upper = format[i] == 'A';
            out += tm.tm_hour < 12 ? (upper ? "A" : "a") : (upper ? "P" : "p");
            i += 3;
            continue;
        }
        const char lower = static_cast<char>(c | 0x20);
        // For a letter, n is at least 1. Non-letters in this range fold to no case and fall to
        // default.
        const size_t n = (c >= 'A' && c <= 'z') ? runLength(format, i, lower) : 0;
        switch (n ? lower : '\0') {
            case 'y':
                // Four or more y take four letters each: "yyyyyy" gives 2024 then 24. Fewer are
                // consumed whole and give two digits.
                if (n >= 4)
                    appendNumber(out, tm.tm_year + 1900, 4);
                else
                    appendNumber(out, (tm.tm_year + 1900) % 100, 2);
                i += n >= 4 ? 4 : n;
                continue;
            case 'm':
                appendNumber(out, tm.tm_mon + 1, n >= 2 ? 2 : 1);
                i += n >= 2 ? 2 : 1;
                continue;
            case 'd':
                appendNumber(out, tm.tm_mday, n >= 2 ? 2 : 1);
                i += n >= 2 ? 2 : 1;
                continue;
            case 'h': {
                int hour = tm.tm_hour;
                // Hour 0 and 12 both show as 12, and 13 as 1.
                if (twelveHour) hour = hour % 12 == 0 ? 12 : hour % 12;
                appendNumber(out, hour, n >= 2 ? 2 : 1);
                i += n >= 2 ? 2 : 1;
                continue;
            }
            case 'n':
                appendNumber(out, tm.tm_min, n >= 2 ? 2 : 1);
                i += n >= 2 ? 2 : 1;
                continue;
            case 's':
                appendNumber(out, tm.tm_sec, n >= 2 ? 2 : 1);
                i += n >= 2 ? 2 : 1;
                continue;
            case 'z':
                // A single z gives 5 ms as "5"; "zzz" gives "005".
                appendNumber(out, millis, n >= 3 ? 3 : 1);
                i += n >= 3 ? 3 : 1;
                continue;
            default:
                out += c;
                ++i;
        }
    }
    return out;
}
