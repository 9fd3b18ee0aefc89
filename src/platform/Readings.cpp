/*
 * One parser, readWhole, serves both 32-bit readers; they differ only in whether an out-of-range
 * number gives no value or the nearer limit. readNumber and readSwitch build on the non-saturating
 * reader.
 */
#include "platform/Readings.h"

#include <strings.h>

#include <algorithm>
#include <string>

namespace {

// saturate: a number beyond the range reads as its nearer end instead of as no value.
std::optional<int32_t> readWhole(std::string_view s, bool saturate) {
    size_t i = 0;
    while (i < s.size() && s[i] == ' ') ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';

    int base = 10;
    // "$1F", "x1F" and "0x1F" all read as 31.
    if (i < s.size() && (s[i] == '$' || s[i] == 'x' || s[i] == 'X')) {
        base = 16;
        ++i;
    } else if (i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
        base = 16;
        i += 2;
    }

    // A sign or prefix with nothing after it, as "-" or "0x", gives no value.
    if (i == s.size()) return std::nullopt;
    int64_t value = 0;
    for (; i < s.size(); ++i) {
        const char c = s[i];
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return std::nullopt;
        // Past the range the digits are still checked; the value stays just past it.
        value = std::min(value * base + digit, int64_t{INT32_MAX} + 2);
        // INT32_MAX + 1 is let through because, negated, it is INT32_MIN: "-2147483648" reads,
        // while "2147483648" fails at the range check below.
        if (value > int64_t{INT32_MAX} + 1 && !saturate) return std::nullopt;
    }
    if (negative) value = -value;
    if (value > INT32_MAX || value < INT32_MIN) {
        if (!saturate) return std::nullopt;
        return negative ? INT32_MIN : INT32_MAX;
    }
    return static_cast<int32_t>(value);
}

}  // namespace

std::optional<int32_t> readInt32(std::string_view s) { return readWhole(s, false); }

std::optional<int32_t> readInt32Saturated(std::string_view s) { return readWhole(s, true); }

int32_t readNumber(std::string_view text, int32_t def) { return readInt32(text).value_or(def); }

bool readSwitch(std::string_view text, bool def) {
    // "0x10" gives true; "yes" gives the default.
    if (auto n = readInt32(text)) return *n != 0;
    const std::string t(text);
    if (strcasecmp(t.c_str(), "true") == 0) return true;
    if (strcasecmp(t.c_str(), "false") == 0) return false;
    return def;
}
