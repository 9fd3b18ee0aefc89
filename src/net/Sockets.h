#pragma once
// Socket helpers shared by the connection, the servers and the outbound client.

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>

#include "net/TCPServer.h"

namespace netdetail {

// The address as text; an IPv4-mapped IPv6 address reads as plain IPv4.
std::string addressText(const sockaddr_storage& address);
// The same into a buffer, for a caller that must not allocate; "" for no IP address.
void addressText(const sockaddr_storage& address, char (&text)[INET6_ADDRSTRLEN]);
uint16_t addressPort(const sockaddr_storage& address);

int familyOf(TIdIPVersion version);

// Fills address from an address text of the family ("" is the wildcard). Answers false
// when the text is no address of that family.
bool makeAddress(const std::string& ip, uint16_t port, TIdIPVersion version,
                 sockaddr_storage& address, socklen_t& length);

void setNoDelay(int fd);

// SIGPIPE from a write to a closed peer must never end the process, whatever writes
// (our sends use MSG_NOSIGNAL; a TLS library may not).
void ignoreSigpipe();

}  // namespace netdetail
