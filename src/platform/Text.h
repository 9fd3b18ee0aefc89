#pragma once
// Text helpers the protocol code shares.

#include <strings.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Equal texts, ASCII letters compared without regard to case.
inline bool sameText(std::string_view a, std::string_view b) {
    return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Appends bytes read as 7-bit text: a byte above 127 becomes U+FFFD (UTF-8 EF BF BD).
inline void appendSevenBit(std::string& out, const uint8_t* bytes, size_t n) {
    out.reserve(out.size() + n);
    for (size_t i = 0; i < n; ++i) {
        if (bytes[i] < 128)
            out.push_back(static_cast<char>(bytes[i]));
        else
            out.append("\xEF\xBF\xBD");
    }
}
