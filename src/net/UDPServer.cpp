#include "net/UDPServer.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "net/Errors.h"
#include "net/Sockets.h"
#include "platform/MainThread.h"

namespace {

// No UDP payload is longer, so a bigger receive buffer would only waste memory.
constexpr size_t kMaxDatagram = 65536;
// One hand-over carries what is already queued, up to these bounds.
constexpr size_t kMaxBatchDatagrams = 256;
constexpr size_t kMinBatchBytes = 256 * 1024;

struct Datagram {
    size_t offset;
    size_t length;
    uint16_t port;
    char ip[INET6_ADDRSTRLEN];
};

// The destination in the socket's family. An IPv4 address on an IPv6 socket goes out
// IPv4-mapped, the mirror of how such senders are reported; names are resolved by the
// system in that family.
socklen_t destinationAddress(int family, const std::string& ip, uint16_t port,
                             sockaddr_storage& to) {
    const bool v6 = family == AF_INET6;
    const TIdIPVersion version = v6 ? TIdIPVersion::Id_IPv6 : TIdIPVersion::Id_IPv4;
    const TIdIPVersion other = v6 ? TIdIPVersion::Id_IPv4 : TIdIPVersion::Id_IPv6;
    socklen_t length;
    sockaddr_storage literal;
    // "" would read as the wildcard; the resolver refuses it instead.
    if (!ip.empty()) {
        if (netdetail::makeAddress(ip, port, version, to, length)) return length;
        if (netdetail::makeAddress(ip, port, other, literal, length)) {
            if (!v6) throw EIdSocketError(EAFNOSUPPORT);
            netdetail::makeAddress({}, port, version, to, length);
            netdetail::mapIPv4(&reinterpret_cast<sockaddr_in&>(literal).sin_addr,
                               reinterpret_cast<sockaddr_in6&>(to).sin6_addr.s6_addr);
            return length;
        }
    }
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_DGRAM;
    if (v6) hints.ai_flags = AI_V4MAPPED;
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(ip.c_str(), nullptr, &hints, &found);
    if (rc != 0 || found == nullptr) throw EIdResolveError(ip + ": " + gai_strerror(rc));
    std::memset(&to, 0, sizeof to);
    length = found->ai_addrlen;
    std::memcpy(&to, found->ai_addr, length);
    freeaddrinfo(found);
    if (v6)
        reinterpret_cast<sockaddr_in6&>(to).sin6_port = htons(port);
    else
        reinterpret_cast<sockaddr_in&>(to).sin_port = htons(port);
    return length;
}

[[noreturn]] void couldNotBind(const TIdSocketHandle& b, const std::string& why) {
    throw EIdCouldNotBindSocket("Could not bind socket to " + b.IP + " port " +
                                std::to_string(b.Port) + ": " + why);
}

}  // namespace

struct TIdUDPServer::Impl {
    explicit Impl(TIdUDPServer& owner) : owner(owner) {}

    // Datagrams received together, waiting for the main thread or being handled there.
    struct Batch {
        std::unique_ptr<uint8_t[]> bytes;
        std::vector<Datagram> datagrams;
    };

    void listen();
    // Fills the batch: waits for one datagram, then takes what is already queued.
    // Answers false when the listener is to end.
    bool receive(Batch& batch);
    void deliver(const Batch& batch);
    // Waits until the batch handed over last has been handled.
    void waitHandled();

    TIdUDPServer& owner;
    int fd = -1;
    int family = AF_INET;
    bool active = false;
    std::atomic<bool> stopping{false};
    std::atomic<bool> finished{false};
    std::thread listener;

    size_t recvSize = 0;
    size_t batchBytes = 0;
    // While the main thread handles one batch the listener fills the other, so that
    // receiving goes on; at most one batch waits for the main thread at a time.
    Batch batches[2];
    std::mutex handOverMutex;
    std::condition_variable handledSignal;
    bool handOverPending = false;
};

void TIdUDPServer::Impl::listen() {
    int next = 0;
    try {
        while (receive(batches[next])) {
            waitHandled();
            if (stopping) break;
            Batch* batch = &batches[next];
            {
                std::lock_guard lock(handOverMutex);
                handOverPending = true;
            }
            MainThread::Queue([this, batch] {
                deliver(*batch);
                {
                    std::lock_guard lock(handOverMutex);
                    handOverPending = false;
                }
                handledSignal.notify_all();
            });
            next ^= 1;
        }
    } catch (...) {
        // Only a failed hand-over gets here; the server stops receiving.
    }
    // A batch still waiting refers to this object: the main thread takes it (at once,
    // as deactivation has begun) before the listener counts as finished.
    waitHandled();
}

bool TIdUDPServer::Impl::receive(Batch& batch) {
    batch.datagrams.clear();
    size_t used = 0;
    int flags = 0;  // the first datagram of a batch is waited for
    while (batch.datagrams.size() < kMaxBatchDatagrams) {
        size_t room = recvSize;
        if (flags != 0) {
            // Queued datagrams join the batch while they fit, each sized exactly (for UDP
            // the kernel answers the length of the next datagram). Zero means an empty
            // queue (or an empty datagram, which the next batch's blocking receive takes):
            // a datagram arriving right after must not be read into a zero-sized room,
            // which would cut it to nothing.
            int queued = 0;
            if (::ioctl(fd, FIONREAD, &queued) != 0 || queued <= 0) break;
            room = std::min(recvSize, static_cast<size_t>(queued));
            if (used + room > batchBytes) break;
        }
        sockaddr_storage from{};
        socklen_t fromLen = sizeof from;
        const ssize_t n = ::recvfrom(fd, batch.bytes.get() + used, room, flags,
                                     reinterpret_cast<sockaddr*>(&from), &fromLen);
        // Deactivation shuts the socket down, which makes a blocked receive return; an
        // empty datagram returns 0 as well, hence the flag.
        if (stopping) return false;
        if (n < 0) {
            if (flags != 0) break;  // nothing more queued
            if (errno == EBADF || errno == ENOTSOCK || errno == EINVAL || errno == EFAULT)
                return false;
            continue;  // a transient error (EINTR, ENOBUFS, an ICMP report)
        }
        Datagram& d = batch.datagrams.emplace_back();
        d.offset = used;
        d.length = static_cast<size_t>(n);
        // An IPv4 client of a dual-stack binding reads as plain IPv4.
        netdetail::addressText(from, d.ip);
        d.port = netdetail::addressPort(from);
        used += d.length;
        flags = MSG_DONTWAIT;
    }
    return true;
}

void TIdUDPServer::Impl::waitHandled() {
    std::unique_lock lock(handOverMutex);
    handledSignal.wait(lock, [this] { return !handOverPending; });
}

void TIdUDPServer::Impl::deliver(const Batch& batch) {
    for (const Datagram& d : batch.datagrams) {
        // Once deactivation has begun nothing more reaches the owner.
        if (stopping) return;
        if (!owner.OnUDPRead) continue;
        try {
            owner.OnUDPRead(std::span<const uint8_t>(batch.bytes.get() + d.offset, d.length),
                            std::string(d.ip), d.port, owner.Binding);
        } catch (...) {
            // A handler's error concerns that datagram only.
        }
    }
}

TIdUDPServer::TIdUDPServer() : impl_(std::make_unique<Impl>(*this)) {}

TIdUDPServer::~TIdUDPServer() { SetActive(false); }

bool TIdUDPServer::Active() const { return impl_->active; }

void TIdUDPServer::SetActive(bool active) {
    Impl& s = *impl_;
    if (active == s.active) return;
    if (!active) {
        s.stopping = true;
        ::shutdown(s.fd, SHUT_RDWR);
        // The listener may be waiting for the main thread to take a batch.
        if (MainThread::IsMainThread())
            MainThread::WaitWhilePumping([&s] { return s.finished.load(); });
        s.listener.join();
        ::close(s.fd);
        s.fd = -1;
        for (Impl::Batch& batch : s.batches) batch = {};
        s.active = false;
        return;
    }

    // "::" takes IPv4 senders too.
    std::string reason;
    const TIdSocketHandle asked = Binding;
    const int fd = netdetail::openListener(Binding.IP, Binding.Port, Binding.IPVersion,
                                           netdetail::ListenKind::Datagram, 0, reason);
    if (fd < 0 && reason.empty())
        reason = asked.IPVersion == TIdIPVersion::Id_IPv6 ? "not an IPv6 address" : "not an IPv4 address";
    if (fd < 0) couldNotBind(asked, reason);

    s.fd = fd;
    s.family = netdetail::familyOf(Binding.IPVersion);
    s.recvSize = std::min(static_cast<size_t>(std::max(BufferSize, 0)), kMaxDatagram);
    s.batchBytes = std::max(s.recvSize, kMinBatchBytes);
    for (Impl::Batch& batch : s.batches) {
        // Left uninitialised: pages become resident only as datagrams fill them.
        batch.bytes.reset(new uint8_t[s.batchBytes]);
        batch.datagrams.reserve(kMaxBatchDatagrams);
    }
    s.stopping = false;
    s.finished = false;
    try {
        s.listener = std::thread([&s] {
            s.listen();
            s.finished = true;
            MainThread::Wake();
        });
    } catch (...) {
        ::close(fd);
        s.fd = -1;
        throw;
    }
    s.active = true;
}

void TIdUDPServer::SendBuffer(const std::string& ip, uint16_t port, std::span<const uint8_t> data) {
    Impl& s = *impl_;
    if (s.fd < 0) throw EIdSocketError(ENOTCONN);
    sockaddr_storage to;
    const socklen_t toLen = destinationAddress(s.family, ip, port, to);
    for (;;) {
        const ssize_t sent = ::sendto(s.fd, data.data(), data.size(), MSG_NOSIGNAL,
                                      reinterpret_cast<const sockaddr*>(&to), toLen);
        if (sent >= 0) return;
        if (errno != EINTR) throw EIdSocketError(errno);
    }
}
