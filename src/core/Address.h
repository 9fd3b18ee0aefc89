#pragma once
// Address and port text tests, and the display routines of the traffic monitor and the
// status bar. Addresses stay texts throughout the program; these only test them.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/DateTime.h"

// Whole-text tests; safe on any thread. IsIPv4 and IsIPv6 test the shape only: "999.1.1.1"
// passes IsIPv4, the socket layer refuses it later.
bool IsIPv4(std::string_view s);
bool IsIPv6(std::string_view s);
bool IsIPv46(std::string_view s);
bool IsZeroIPv46(std::string_view s);
bool IsPortRange(std::string_view s, bool allowZero);

// A setting given in a larger unit (KB, seconds) in the smaller one (bytes, milliseconds):
// computed in 64 bits and held to the 32-bit range, so no value of the holder wraps.
int32_t scaledSetting(int32_t value, int32_t unit);

// "1.5 KB", "8 EB", "2 KB/s": powers of 1024, at most two decimals, the locale's
// decimal separator. An exact power stays in the smaller unit.
std::string ByteToSize(int64_t bytes, bool perSecond);

// Days:hours:minutes since start, e.g. "01:01:01".
std::string GetUptime(TDateTime start);
std::string GetUptime(TDateTime start, TDateTime now);
