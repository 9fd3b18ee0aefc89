#include "core/Address.h"

#include <algorithm>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <limits>

#include "platform/Readings.h"
#include "platform/RegEx.h"

bool IsIPv4(std::string_view s) {
    static const TRegEx re(R"(^\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}$)", true);
    return !s.empty() && s.back() != '\n' && re.IsMatch(s);
}

// By hand, not a pattern: connection threads ask it, and a pattern match would give
// each of them a match block of its own to keep.
bool IsIPv6(std::string_view s) {
    if (s.size() < 2 || s.size() > 39) return false;
    for (const char c : s)
        if (!(c == ':' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
              (c >= 'A' && c <= 'F')))
            return false;
    return true;
}

bool IsIPv46(std::string_view s) { return IsIPv4(s) || IsIPv6(s); }

bool IsZeroIPv46(std::string_view s) { return s == "0.0.0.0" || s == "::"; }

bool IsPortRange(std::string_view s, bool allowZero) {
    const int64_t n = readInt32(s).value_or(-1);
    return n >= (allowZero ? 0 : 1) && n <= 65535;
}

int32_t scaledSetting(int32_t value, int32_t unit) {
    using Limits = std::numeric_limits<int32_t>;
    return static_cast<int32_t>(
        std::clamp<int64_t>(int64_t{value} * unit, Limits::min(), Limits::max()));
}

std::string ByteToSize(int64_t bytes, bool perSecond) {
    static const char* const units[] = {"B", "KB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB"};
    int i = 0;
    while (i < 8 && static_cast<double>(bytes) > std::pow(1024.0, i + 1)) ++i;
    const double value = static_cast<double>(bytes) / std::pow(1024.0, i);

    // printf rounds ties to even; the display rounds them away from zero. A tie is a multiple
    // of 1/8 here, so scaling it by 100 is exact.
    char text[64];
    std::snprintf(text, sizeof text, "%.2f", std::round(value * 100.0) / 100.0);
    std::string out(text);
    // snprintf follows LC_NUMERIC already; find its separator to trim the decimals.
    const std::string separator = std::localeconv()->decimal_point;
    const size_t dot = out.rfind(separator);
    if (dot != std::string::npos) {
        size_t end = out.size();
        while (end > dot + separator.size() && out[end - 1] == '0') --end;
        if (end == dot + separator.size()) end = dot;
        out.resize(end);
    }
    if (out == "-0") out = "0";
    out += ' ';
    out += units[i];
    if (perSecond) out += "/s";
    return out;
}

std::string GetUptime(TDateTime start, TDateTime now) {
    const int64_t s = SecondsBetween(now, start);
    char text[64];
    std::snprintf(text, sizeof text, "%.2lld:%.2lld:%.2lld", static_cast<long long>(s / 86400),
                  static_cast<long long>(s % 86400 / 3600), static_cast<long long>(s % 3600 / 60));
    return text;
}

std::string GetUptime(TDateTime start) { return GetUptime(start, TDateTime::Now()); }
