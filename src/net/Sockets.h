#pragma once
// Socket helpers shared by the connection, the servers and the outbound client.

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>

#include "net/SocketHandle.h"

namespace netdetail {

// The address as text; an IPv4-mapped IPv6 address reads as plain IPv4.
std::string addressText(const sockaddr_storage& address);
// The same into a buffer, for a caller that must not allocate; "" for no IP address.
void addressText(const sockaddr_storage& address, char (&text)[INET6_ADDRSTRLEN]);
uint16_t addressPort(const sockaddr_storage& address);

int familyOf(TIdIPVersion version);

// The 16 bytes of the IPv4-mapped IPv6 form (::ffff:a.b.c.d) of four IPv4 address bytes.
void mapIPv4(const void* v4, uint8_t* out16);

// Fills address from an address text of the family ("" is the wildcard). Answers false
// when the text is no address of that family.
bool makeAddress(const std::string& ip, uint16_t port, TIdIPVersion version,
                 sockaddr_storage& address, socklen_t& length);

// Whether a connection to address would reach the listening socket of binding (bound,
// its port set): the same address and port, or, for a wildcard binding, any address of
// this machine the binding takes with that port.
bool reachesListener(const TIdSocketHandle& binding, const sockaddr* address);
// Whether address is the wildcard address of its family (IPv4 mapped included).
bool isAnyAddress(const sockaddr* address);

void setNoDelay(int fd);
// Answers false, with errno set, when the socket cannot be made non-blocking.
bool setNonBlocking(int fd);

// What a listening socket is for.
enum class ListenKind {
    Stream,    // TCP: SO_REUSEADDR, TCP_NODELAY (which accepted sockets take over), listening
    Datagram,  // UDP
};

// A socket bound to the address (IPv6: dual-stack), listening with the queue for a stream;
// port is set to the bound port. Answers the socket, or -1 with the system's reason in
// `reason` (empty when the text is no address of the family, for the caller to word).
int openListener(const std::string& ip, uint16_t& port, TIdIPVersion version, ListenKind kind,
                 int queue, std::string& reason);

// Whether a call failed for want of descriptors or memory, which other connections give
// back as they end; the caller waits kOutOfResourcesBackoffMs and tries again.
bool outOfResources(int error);
inline constexpr int kOutOfResourcesBackoffMs = 100;

// Held by a thread while it waits for a descriptor to connect with. While any thread of
// the process does, servers take no new clients: descriptors that come free go to the
// clients already accepted, which could otherwise take every one and wait on each other.
class DescriptorWait {
public:
    DescriptorWait();
    ~DescriptorWait();
    DescriptorWait(const DescriptorWait&) = delete;
    DescriptorWait& operator=(const DescriptorWait&) = delete;

    static bool Any();
};

// SIGPIPE from a write to a closed peer must never end the process, whatever writes
// (our sends use MSG_NOSIGNAL; a TLS library may not).
void ignoreSigpipe();

}  // namespace netdetail
