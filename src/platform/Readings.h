#pragma once
// How texts read as numbers and switches, in one place, so that every routine that takes
// a number from the user, a dialog or the settings file reads it the same way.

#include <cstdint>
#include <optional>
#include <string_view>

// A whole signed 32-bit number: leading blanks, an optional "+" or "-", then decimal
// digits, or hexadecimal digits after "$", "x", "X", "0x" or "0X". Nothing may follow the
// digits. Empty, digitless, trailing text or out of range: no value.
std::optional<int32_t> readInt32(std::string_view text);

// As readInt32, but a number beyond the 32-bit range reads as the nearer end of it.
std::optional<int32_t> readInt32Saturated(std::string_view text);

// The number, or the default when the text does not read.
int32_t readNumber(std::string_view text, int32_t def);

// A switch: a number is true when not zero; otherwise "True"/"False" in any case;
// any other text, the empty text included, gives the default.
bool readSwitch(std::string_view text, bool def);
// A switch as the program writes it: "1" or "0".
inline const char* switchText(bool on) { return on ? "1" : "0"; }
