#pragma once
// Host name lookups that the one waiting for them can give up at once.
//
// Threads: the system's lookup blocks for as long as a silent DNS server makes it, and
// cannot be interrupted, so it runs on a short-lived thread of its own. The caller waits
// for it or for its cancelling socket. A lookup given up goes on to its end alone and then
// drops its answer; it touches nothing of the caller's.

#include <netdb.h>

#include <atomic>
#include <memory>
#include <string>

// The addresses a lookup found, in the system's order.
using AddressList = std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)>;

class NameLookup {
public:
    using System = int (*)(const char* host, const char* service, const addrinfo* hints,
                           addrinfo** found);
    // getaddrinfo: the hosts file, then the system's DNS configuration. A test puts a
    // stand-in here; its answers are freed with freeaddrinfo.
    static inline std::atomic<System> Run{&::getaddrinfo};

    // An empty service asks for addresses only. Raises EIdResolveError for a name that
    // does not resolve. With cancelFd (a socket; -1:
    // none) shut down or hung up, or with peerCloseCancels its peer's FIN, the wait ends at
    // once with EIdConnClosedGracefully.
    static AddressList Find(const std::string& host, const std::string& service,
                            const addrinfo& hints, int cancelFd, bool peerCloseCancels = false);
};

// The system reads a name only up to its first NUL, so "127.0.0.1\0.evil" would reach
// 127.0.0.1: such a name raises the EIdResolveError of a name that does not resolve.
void checkHostName(const std::string& host);
