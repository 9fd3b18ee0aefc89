#pragma once
// Host name lookups that the one waiting for them can give up at once.
//
// Threads: the system's lookup blocks for as long as a silent DNS server makes it, and
// cannot be interrupted, so it runs on one of at most kThreads lookup threads, shared by
// the whole program: each is started when a lookup finds none free and ends when no
// lookup waits. The caller waits for its answer or for its cancelling socket. A lookup
// given up before a thread took it never runs; one already running goes on to its end
// alone and then drops its answer; it touches nothing of the caller's.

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
    // A silent DNS server holds every lookup for seconds; clients that leave at once must
    // not pile up threads and descriptors behind it.
    static constexpr size_t kThreads = 32;

    // An empty service asks for addresses only. Raises EIdResolveError for a name that
    // does not resolve, and for one that cannot be looked up for want of a thread or a
    // descriptor. With cancelFd (a socket) shut down or hung up, or with peerCloseCancels
    // its peer's FIN, the wait (for a lookup thread, then for the answer) ends at once with
    // EIdConnClosedGracefully. Without one (-1) the lookup runs on the caller's thread.
    static AddressList Find(const std::string& host, const std::string& service,
                            const addrinfo& hints, int cancelFd, bool peerCloseCancels = false);
};

// The system reads a name only up to its first NUL, so "127.0.0.1\0.evil" would reach
// 127.0.0.1: such a name raises the EIdResolveError of a name that does not resolve.
void checkHostName(const std::string& host);
