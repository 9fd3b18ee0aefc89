#pragma once
// How the core reads the texts that describe an item, and the texts it writes into the
// grids for one: shared by creation, editing and the settings file, so that all three read
// a value the same way.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/Readings.h"

// The range a dialog's number box allows. A number that goes into arithmetic (a size in KB,
// a time in seconds) is held to it when it is read, wherever it comes from: a hand-edited
// settings file cannot make it overflow.
struct NumberRange {
    int32_t Min, Max;
};

// The number (or the default when the text does not read), taken to the nearer bound when
// it lies outside the range.
int32_t readBounded(std::string_view text, int32_t def, NumberRange range);

// A port text that passed the check routines' port test (IsPortRange reads it with the
// same reader), so every such text converts.
inline int32_t readPort(std::string_view text) { return readInt32(text).value_or(0); }

// A port mapper's remote host goes to exactly one of the two: an address text to MapHost,
// anything else, as a domain resolver's name, to Domain.
struct RemoteHost {
    std::string MapHost;
    std::string Domain;
};
RemoteHost readRemoteHost(const std::string& text);

// Capital ASCII letters to small ones; nothing else changes.
std::string lowerCase(std::string_view text);

// Grid cells.
inline const char* checkCell(bool on) { return on ? "Y" : "N"; }
const char* proxyProtocolWord(bool isFive, bool isFour, bool isHTTP);
const char* mapperProtocolWord(bool isTCP, bool isUDP);
inline const char* domainProtocolWord(bool isFour) { return isFour ? "IPv4" : "IPv6"; }
// A domain resolver's host cell while it holds no address.
inline constexpr const char* kNoDomainHost = "-";
