/*
 * Shared text readings and grid words: bounded numbers, the split of a remote host into an address
 * or a domain, ASCII lowering and protocol words.
 */
#include "registry/ItemTexts.h"

#include <algorithm>

#include "core/Address.h"

// An unreadable text takes def, and the result is clamped; with range {1, 100}, "500" gives 100,
// and "x" with def 0 gives 1.
int32_t readBounded(std::string_view text, int32_t def, NumberRange range) {
    return std::clamp(readInt32Saturated(text).value_or(def), range.Min, range.Max);
}

RemoteHost readRemoteHost(const std::string& text) {
    if (IsIPv46(text)) return {text, {}};
    return {{}, text};
}

namespace {
char lowerChar(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

std::string lowerCase(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), lowerChar);
    return out;
}

const char* proxyProtocolWord(bool isFive, bool isFour, bool isHTTP) {
    if (isHTTP) return "HTTPS";
    if (isFive && isFour) return "SOCKS";
    return isFive ? "SOCKS5" : "SOCKS4";
}

const char* mapperProtocolWord(bool isTCP, bool isUDP) {
    if (isTCP && isUDP) return "Both";
    return isTCP ? "TCP" : "UDP";
}
