/*
 * Converts between address texts, sockaddr structures and one 16-byte form in which IPv4 is held
 * as IPv4-mapped IPv6, so either family compares with the other. openListener builds listening
 * sockets from makeAddress. reachesListener puts the binding and the target into that form and
 * compares them, using the loopback and interface tests for a wildcard binding. DescriptorWait
 * keeps a process-wide count that accept loops read before taking clients.
 */
#include "net/Sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>

namespace netdetail {

std::string addressText(const sockaddr_storage& address) {
    char text[INET6_ADDRSTRLEN];
    addressText(address, text);
    return text;
}

void addressText(const sockaddr_storage& address, char (&text)[INET6_ADDRSTRLEN]) {
    // Families other than IPv4 and IPv6 leave the empty text, so the caller never reads an unset
    // buffer.
    text[0] = '\0';
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    } else if (address.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr))
            inet_ntop(AF_INET, &v6.sin6_addr.s6_addr[12], text, sizeof text);
        else
            inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    }
}

uint16_t addressPort(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    if (address.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    return 0;
}

int familyOf(TIdIPVersion version) { return version == TIdIPVersion::Id_IPv6 ? AF_INET6 : AF_INET; }

void mapIPv4(const void* v4, uint8_t* out16) {
    // Bytes 0 to 9 are zero, bytes 10 and 11 are 0xFF, and bytes 12 to 15 are the IPv4 address in
    // network order.
    std::memset(out16, 0, 10);
    out16[10] = out16[11] = 0xFF;
    std::memcpy(out16 + 12, v4, 4);
}

bool makeAddress(const std::string& ip, uint16_t port, TIdIPVersion version,
                 sockaddr_storage& address, socklen_t& length) {
    // Zeroing leaves the fields not set below, such as the IPv6 scope id and flow info, at zero.
    std::memset(&address, 0, sizeof address);
    // The system reads a text only up to its first NUL: "127.0.0.1\0x" is no address.
    if (ip.find('\0') != std::string::npos) return false;
    if (version == TIdIPVersion::Id_IPv6) {
        auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(port);
        length = sizeof v6;
        // An empty text sets in6addr_any and answers true; any other text must parse in full as
        // IPv6.
        return ip.empty() ? (v6.sin6_addr = in6addr_any, true)
                          : inet_pton(AF_INET6, ip.c_str(), &v6.sin6_addr) == 1;
    }
    auto& v4 = reinterpret_cast<sockaddr_in&>(address);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    length = sizeof v4;
    if (ip.empty()) {
        v4.sin_addr.s_addr = htonl(INADDR_ANY);
        return true;
    }
    return inet_pton(AF_INET, ip.c_str(), &v4.sin_addr) == 1;
}

namespace {

// An address in IPv6 form, IPv4 as mapped, so that either family compares with the other.
using Address16 = std::array<uint8_t, 16>;

bool toAddress16(const sockaddr* address, Address16& out, uint16_t* port = nullptr) {
    if (address->sa_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
        mapIPv4(&v4->sin_addr, out.data());
        if (port) *port = ntohs(v4->sin_port);
        return true;
    }
    if (address->sa_family != AF_INET6) return false;
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    std::memcpy(out.data(), &v6->sin6_addr, 16);
    if (port) *port = ntohs(v6->sin6_port);
    return true;
}

bool isV4(const Address16& a) {
    return IN6_IS_ADDR_V4MAPPED(reinterpret_cast<const in6_addr*>(a.data()));
}

bool isAny(const Address16& a) {
    const Address16 any{}, anyV4{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0};
    return a == any || a == anyV4;
}

// The loopback address of the address's family; a connect to the wildcard address goes
// there.
Address16 loopbackLike(const Address16& a) {
    if (!isV4(a)) return Address16{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const uint8_t v4[4] = {127, 0, 0, 1};
    Address16 out;
    mapIPv4(v4, out.data());
    return out;
}

bool isLoopback(const Address16& a) { return isV4(a) ? a[12] == 127 : a == loopbackLike(a); }

bool isInterfaceAddress(const Address16& a) {
    ifaddrs* list = nullptr;
    // When the interface list cannot be read, the address counts as not this machine's.
    if (::getifaddrs(&list) != 0) return false;
    bool found = false;
    for (const ifaddrs* i = list; i && !found; i = i->ifa_next) {
        Address16 own;
        // Entries without an address are skipped, and the loop stops at the first match.
        found = i->ifa_addr && toAddress16(i->ifa_addr, own) && own == a;
    }
    ::freeifaddrs(list);
    return found;
}

}  // namespace

bool reachesListener(const TIdSocketHandle& binding, const sockaddr* address) {
    sockaddr_storage bound;
    socklen_t length;
    Address16 own, to;
    uint16_t port = 0;
    // A different port never reaches the listener, so binding.Port must already hold the bound
    // port, not 0.
    if (!makeAddress(binding.IP, binding.Port, binding.IPVersion, bound, length) ||
        !toAddress16(reinterpret_cast<const sockaddr*>(&bound), own) ||
        !toAddress16(address, to, &port) || port != binding.Port)
        return false;
    if (isAny(to)) to = loopbackLike(to);
    // A specific binding needs an exact 16-byte match; an IPv4 binding and an IPv6 target holding
    // its mapped form compare equal.
    if (!isAny(own)) return own == to;
    // An IPv4 wildcard binding takes IPv4 only; an IPv6 one is dual-stack.
    if (binding.IPVersion == TIdIPVersion::Id_IPv4 && !isV4(to)) return false;
    return isLoopback(to) || isInterfaceAddress(to);
}

bool isAnyAddress(const sockaddr* address) {
    Address16 a;
    return toAddress16(address, a) && isAny(a);
}

void setNoDelay(int fd) {
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

int openListener(const std::string& ip, uint16_t& port, TIdIPVersion version, ListenKind kind,
                 int queue, std::string& reason) {
    sockaddr_storage address;
    socklen_t length;
    if (!makeAddress(ip, port, version, address, length)) {
        // An empty reason tells the caller that the text was no address of the family, for it to
        // word the message.
        reason.clear();
        return -1;
    }
    const bool stream = kind == ListenKind::Stream;
    const int fd =
        ::socket(address.ss_family, (stream ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        reason = std::strerror(errno);
        return -1;
    }
    const int on = 1, off = 0;
    if (address.ss_family == AF_INET6)
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    if (stream) {
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        setNoDelay(fd);
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        (stream && ::listen(fd, queue) != 0) ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &(length = sizeof address)) != 0) {
        // errno is read before close can change it.
        reason = std::strerror(errno);
        ::close(fd);
        return -1;
    }
    port = addressPort(address);
    return fd;
}

bool setNonBlocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 &&
           ((flags & O_NONBLOCK) != 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0);
}

bool outOfResources(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

namespace {
std::atomic<int> descriptorWaits{0};
}  // namespace

// Relaxed ordering is enough here: the count is only a hint that accept loops check, and nothing
// else is ordered by it.
DescriptorWait::DescriptorWait() { descriptorWaits.fetch_add(1, std::memory_order_relaxed); }
DescriptorWait::~DescriptorWait() { descriptorWaits.fetch_sub(1, std::memory_order_relaxed); }
bool DescriptorWait::Any() { return descriptorWaits.load(std::memory_order_relaxed) > 0; }

void ignoreSigpipe() {
    static std::once_flag once;
    // call_once installs the handler once, even when several threads make their first call at the
    // same time.
    std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

}  // namespace netdetail
