#include "net/UDPServer.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "net/Errors.h"
#include "net/Sockets.h"
#include "platform/MainThread.h"

namespace {

// No UDP payload is longer, so a bigger receive buffer would only waste memory.
constexpr size_t kMaxDatagram = 65536;
// One batch takes what is already queued, up to these bounds. The kernel fills a batch's
// datagrams in one call, so each has room for the largest (BufferSize) and big datagrams
// make for fewer per batch; pages become resident only as datagrams fill them.
constexpr size_t kMaxBatchDatagrams = 256;
constexpr size_t kMaxBatchBytes = 2 << 20;
// Batches received ahead of the main thread: while it handles one the listener fills the
// others, so a busy or late main thread finds the next one ready and a late listener
// finds the kernel's queue still taking datagrams.
constexpr size_t kBatches = 4;
constexpr int kReceiveQueueBytes = 4 << 20;
// Forwarded datagrams in a row to one destination, all of one size but a shorter last,
// leave as one message that the kernel cuts into those datagrams (UDP segmentation
// offload), which halves the sender's cost per datagram. The kernel's limits: segments
// per message (64 on older kernels) and one message's bytes (65507).
constexpr size_t kMaxRunDatagrams = 64;
constexpr size_t kMaxRunBytes = 65000;
// Segments that fit any path: 576 bytes, the datagram every IPv4 host takes, less the IPv4
// and UDP headers (IPv6 paths take 1280). A run of them refused means no offload at all.
constexpr size_t kAnyPathSegment = 576 - 20 - 8;

// Room for the control message giving a run's datagram size.
struct alignas(cmsghdr) SegmentControl {
    char bytes[CMSG_SPACE(sizeof(uint16_t))];
};

// The sender of a received datagram, as the handler reads it.
struct Sender {
    uint16_t port;
    char ip[INET6_ADDRSTRLEN];
};

// The destination in the socket's family. An IPv4 address on an IPv6 socket goes out
// IPv4-mapped, the mirror of how such senders are reported; names are resolved by the
// system in that family.
socklen_t destinationAddress(int family, const std::string& ip, uint16_t port, sockaddr_storage& to,
                             bool* byName = nullptr) {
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
    if (byName) *byName = true;
    // A name with a NUL would be looked up as its part before the NUL.
    if (ip.find('\0') != std::string::npos) throw EIdResolveError(ip + ": name has a NUL");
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
    // Slot i holds datagram i: its room in bytes, its sender's address and its length
    // (messages[i].msg_len).
    struct Batch {
        std::unique_ptr<uint8_t[]> bytes;
        std::vector<iovec> rooms;
        std::vector<sockaddr_storage> from;
        std::vector<mmsghdr> messages;
        std::vector<Sender> senders;
        size_t count = 0;
    };

    void listen();
    // Fills the batch: waits for one datagram, then takes what is already queued, in one
    // call. Answers false when the listener is to end.
    bool receive(Batch& batch);
    // Main thread: handles the oldest batch received, and is posted again when the next
    // one is ready by then, which spares the main thread a wait for the listener.
    void handOver();
    void postHandOver();
    void deliver(const Batch& batch);
    // Sends what the batch's handlers forwarded, in order.
    void sendForwarded();
    // Sends forwarded datagrams one message each, skipping those the kernel refuses;
    // answers how many it took.
    size_t sendEach(size_t first, size_t count);
    // Through the owner's seam when set: a branch per call, none per datagram.
    int sendMessages(mmsghdr* messages, size_t count) {
        const auto n = static_cast<unsigned>(count);
        return owner.SendMessages ? owner.SendMessages(fd, messages, n, MSG_NOSIGNAL)
                                  : ::sendmmsg(fd, messages, n, MSG_NOSIGNAL);
    }

    TIdUDPServer& owner;
    int fd = -1;
    int family = AF_INET;
    bool active = false;
    std::atomic<bool> stopping{false};
    std::atomic<bool> finished{false};
    std::thread listener;

    size_t recvSize = 0;
    size_t slots = 0;  // datagrams per batch
    // A ring: the listener fills batches in turn, the main thread handles them in the
    // same turn. Under handOverMutex: how many are filled and not yet handled, and the
    // oldest of them.
    Batch batches[kBatches];
    std::mutex handOverMutex;
    std::condition_variable handOverSignal;
    size_t filled = 0;
    size_t handledNext = 0;
    bool posted = false;  // handOver is posted or running

    // Main thread only: the batch being handled, what its handlers forward, and the
    // sender's text they read, kept to spare an allocation per datagram.
    const Batch* handling = nullptr;
    std::vector<sockaddr_storage> forwardTo;
    std::vector<iovec> forwardData;
    std::vector<mmsghdr> forwards;
    size_t forwarded = 0;
    std::vector<mmsghdr> runs;  // the forwarded datagrams as runs, each one message
    std::vector<SegmentControl> runControls;
    std::vector<size_t> runFirst;  // each run's first datagram
    // Runs go as one message only with segments below this: the smallest the kernel
    // refused yet took one by one (too large for a path); 0 once it cannot cut at all.
    size_t refusedSegment = SIZE_MAX;
    std::string senderText;

    // Main thread only: the last destination asked for, and until when it holds (an
    // address for good, a name's answer or failure for a second).
    std::string destinationIP;
    uint16_t destinationPort = 0;
    bool destinationKnown = false;
    std::optional<std::chrono::steady_clock::time_point> destinationExpires;
    TIdUDPDestination destination;
};

void TIdUDPServer::Impl::listen() {
    size_t next = 0;
    try {
        for (;;) {
            {
                std::unique_lock lock(handOverMutex);
                handOverSignal.wait(lock, [&] { return filled < kBatches || stopping; });
            }
            if (stopping) break;
            Batch& batch = batches[next];
            if (!receive(batch)) break;
            bool post = false;
            {
                std::lock_guard lock(handOverMutex);
                ++filled;
                post = !posted;
                posted = true;
            }
            if (post) postHandOver();
            next = (next + 1) % kBatches;
        }
    } catch (...) {
        // Only a failed hand-over gets here; the server stops receiving.
    }
    // A hand-over still posted refers to this object: the main thread runs it (at once,
    // as deactivation has begun) before the listener counts as finished.
    std::unique_lock lock(handOverMutex);
    handOverSignal.wait(lock, [this] { return !posted; });
}

void TIdUDPServer::Impl::handOver() {
    const Batch* batch;
    {
        std::lock_guard lock(handOverMutex);
        batch = &batches[handledNext];
    }
    deliver(*batch);
    bool again;
    {
        std::lock_guard lock(handOverMutex);
        handledNext = (handledNext + 1) % kBatches;
        again = --filled > 0;
        posted = again;
    }
    handOverSignal.notify_all();
    if (again) postHandOver();
}

void TIdUDPServer::Impl::postHandOver() {
    try {
        MainThread::Queue([this] { handOver(); });
    } catch (...) {
        // What waits is dropped, so that nothing waits for a hand-over that never comes.
        {
            std::lock_guard lock(handOverMutex);
            handledNext = (handledNext + filled) % kBatches;
            filled = 0;
            posted = false;
        }
        handOverSignal.notify_all();
        throw;
    }
}

bool TIdUDPServer::Impl::receive(Batch& batch) {
    batch.count = 0;
    for (size_t i = 0; i < slots; ++i)
        batch.messages[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
    for (;;) {
        // Datagrams longer than their room are cut to it; msg_len is what was kept.
        const int n = ::recvmmsg(fd, batch.messages.data(), static_cast<unsigned>(slots),
                                 MSG_WAITFORONE, nullptr);
        // Deactivation shuts the socket down, which makes a blocked receive return an
        // empty datagram, hence the flag.
        if (stopping) return false;
        if (n > 0) {
            batch.count = static_cast<size_t>(n);
            break;
        }
        if (n < 0 && (errno == EBADF || errno == ENOTSOCK || errno == EINVAL || errno == EFAULT))
            return false;
        // Otherwise a transient error (EINTR, ENOBUFS, an ICMP report).
    }
    for (size_t i = 0; i < batch.count; ++i) {
        const socklen_t length = batch.messages[i].msg_hdr.msg_namelen;
        // A stream mostly comes from one sender: its text is written once.
        if (i > 0 && length == batch.messages[i - 1].msg_hdr.msg_namelen &&
            std::memcmp(&batch.from[i], &batch.from[i - 1], length) == 0) {
            batch.senders[i] = batch.senders[i - 1];
            continue;
        }
        // An IPv4 client of a dual-stack binding reads as plain IPv4.
        netdetail::addressText(batch.from[i], batch.senders[i].ip);
        batch.senders[i].port = netdetail::addressPort(batch.from[i]);
    }
    return true;
}

void TIdUDPServer::Impl::deliver(const Batch& batch) {
    handling = &batch;
    for (size_t i = 0; i < batch.count; ++i) {
        // Once deactivation has begun nothing more reaches the owner.
        if (stopping) break;
        if (!owner.OnUDPRead) continue;
        senderText.assign(batch.senders[i].ip);
        try {
            owner.OnUDPRead(std::span<const uint8_t>(batch.bytes.get() + i * recvSize,
                                                     batch.messages[i].msg_len),
                            senderText, batch.senders[i].port, owner.Binding);
        } catch (...) {
            // A handler's error concerns that datagram only.
        }
    }
    handling = nullptr;
    sendForwarded();
}

void TIdUDPServer::Impl::sendForwarded() {
    size_t count = 0;
    for (size_t i = 0; i < forwarded;) {
        const msghdr& head = forwards[i].msg_hdr;
        const size_t size = forwardData[i].iov_len;
        size_t total = size;
        size_t j = i + 1;
        while (size > 0 && size < refusedSegment && j < forwarded && j - i < kMaxRunDatagrams) {
            const size_t next = forwardData[j].iov_len;
            if (next == 0 || next > size || total + next > kMaxRunBytes ||
                forwards[j].msg_hdr.msg_namelen != head.msg_namelen ||
                std::memcmp(&forwardTo[j], &forwardTo[i], head.msg_namelen) != 0)
                break;
            total += next;
            ++j;
            if (next < size) break;  // only the last may be shorter
        }
        msghdr& run = runs[count].msg_hdr;
        run = head;
        run.msg_iovlen = j - i;
        run.msg_control = nullptr;
        run.msg_controllen = 0;
        if (j - i > 1) {
            run.msg_control = runControls[count].bytes;
            run.msg_controllen = sizeof runControls[count].bytes;
            cmsghdr* c = CMSG_FIRSTHDR(&run);
            c->cmsg_level = SOL_UDP;
            c->cmsg_type = UDP_SEGMENT;
            c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
            const auto segment = static_cast<uint16_t>(size);
            std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
        }
        runFirst[count++] = i;
        i = j;
    }
    runFirst[count] = forwarded;

    size_t sent = 0;
    while (sent < count) {
        const int n = sendMessages(&runs[sent], count - sent);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // Refused by the kernel: a single datagram is dropped, as a failed send is; a run
        // goes again datagram by datagram, since the system may only refuse to cut it. When
        // they go, its segments were too large for the path: only runs as large stop being
        // cut, so one sender of large datagrams keeps the others' offload. Segments that fit
        // any path mean the device cannot cut at all. The rest go on either way.
        const size_t first = runFirst[sent];
        const size_t datagrams = runFirst[sent + 1] - first;
        if (datagrams > 1 && sendEach(first, datagrams) > 0) {
            const size_t segment = forwardData[first].iov_len;
            refusedSegment = segment <= kAnyPathSegment ? 0 : std::min(refusedSegment, segment);
        }
        ++sent;
    }
    forwarded = 0;
}

size_t TIdUDPServer::Impl::sendEach(size_t first, size_t count) {
    size_t sent = 0, taken = 0;
    while (sent < count) {
        const int n = sendMessages(&forwards[first + sent], count - sent);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            taken += static_cast<size_t>(n);
        } else if (n == 0 || errno != EINTR) {
            ++sent;  // refused by the kernel: dropped, as a failed send is; the rest go on
        }
    }
    return taken;
}

TIdUDPServer::TIdUDPServer() : impl_(std::make_unique<Impl>(*this)) {}

TIdUDPServer::~TIdUDPServer() { SetActive(false); }

bool TIdUDPServer::Active() const { return impl_->active; }

void TIdUDPServer::SetActive(bool active) {
    Impl& s = *impl_;
    if (active == s.active) return;
    if (!active) {
        {
            std::lock_guard lock(s.handOverMutex);
            s.stopping = true;
        }
        s.handOverSignal.notify_all();
        ::shutdown(s.fd, SHUT_RDWR);
        // The listener may be waiting for the main thread to take a batch.
        if (MainThread::IsMainThread())
            MainThread::WaitWhilePumping([&s] { return s.finished.load(); });
        s.listener.join();
        ::close(s.fd);
        s.fd = -1;
        for (Impl::Batch& batch : s.batches) batch = {};
        s.forwardTo = {};
        s.forwardData = {};
        s.forwards = {};
        s.runs = {};
        s.runControls = {};
        s.runFirst = {};
        s.destinationKnown = false;
        s.active = false;
        return;
    }

    // "::" takes IPv4 senders too.
    std::string reason;
    const TIdSocketHandle asked = Binding;
    const int fd = netdetail::openListener(Binding.IP, Binding.Port, Binding.IPVersion,
                                           netdetail::ListenKind::Datagram, 0, reason);
    if (fd < 0 && reason.empty())
        reason = asked.IPVersion == TIdIPVersion::Id_IPv6 ? "not an IPv6 address"
                                                          : "not an IPv4 address";
    if (fd < 0) couldNotBind(asked, reason);

    s.fd = fd;
    s.family = netdetail::familyOf(Binding.IPVersion);
    // Room for bursts while the main thread is busy; the system caps it (rmem_max).
    const int room = kReceiveQueueBytes;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    s.destinationKnown = false;
    s.recvSize = std::min(static_cast<size_t>(std::max(BufferSize, 0)), kMaxDatagram);
    s.slots = s.recvSize == 0
                  ? kMaxBatchDatagrams
                  : std::clamp(kMaxBatchBytes / s.recvSize, size_t{1}, kMaxBatchDatagrams);
    for (Impl::Batch& batch : s.batches) {
        // Left uninitialised: pages become resident only as datagrams fill them.
        batch.bytes.reset(new uint8_t[s.slots * s.recvSize]);
        batch.rooms.resize(s.slots);
        batch.from.resize(s.slots);
        batch.messages.assign(s.slots, mmsghdr{});
        batch.senders.resize(s.slots);
        for (size_t i = 0; i < s.slots; ++i) {
            batch.rooms[i] = {batch.bytes.get() + i * s.recvSize, s.recvSize};
            msghdr& m = batch.messages[i].msg_hdr;
            m.msg_name = &batch.from[i];
            m.msg_iov = &batch.rooms[i];
            m.msg_iovlen = 1;
        }
    }
    // One forwarded datagram per received one fits; a handler forwarding more sends early.
    s.forwardTo.resize(s.slots);
    s.forwardData.resize(s.slots);
    s.forwards.assign(s.slots, mmsghdr{});
    s.runs.assign(s.slots, mmsghdr{});
    s.runControls.resize(s.slots);
    s.runFirst.resize(s.slots + 1);
    s.refusedSegment = SIZE_MAX;
    for (size_t i = 0; i < s.slots; ++i) {
        msghdr& m = s.forwards[i].msg_hdr;
        m.msg_name = &s.forwardTo[i];
        m.msg_iov = &s.forwardData[i];
        m.msg_iovlen = 1;
    }
    s.filled = 0;
    s.handledNext = 0;
    s.posted = false;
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

const TIdUDPDestination& TIdUDPServer::Destination(const std::string& ip, uint16_t port) {
    Impl& s = *impl_;
    if (s.destinationKnown && s.destinationPort == port && s.destinationIP == ip &&
        (!s.destinationExpires || std::chrono::steady_clock::now() < *s.destinationExpires))
        return s.destination;
    TIdUDPDestination& d = s.destination;
    d = {};
    bool byName = false;
    try {
        d.Length = destinationAddress(s.family, ip, port, d.Address, &byName);
        const auto* to = reinterpret_cast<const sockaddr*>(&d.Address);
        // Sent from this socket, a datagram to the wildcard goes to the socket's own address.
        d.Listener =
            (netdetail::isAnyAddress(to) && netdetail::addressPort(d.Address) == Binding.Port) ||
            netdetail::reachesListener(Binding, to);
    } catch (const std::exception&) {
        d.Length = 0;   // sending there would fail
        byName = true;  // a lookup that may answer later
    }
    s.destinationIP = ip;
    s.destinationPort = port;
    s.destinationKnown = true;
    s.destinationExpires.reset();
    if (byName) s.destinationExpires = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    return d;
}

void TIdUDPServer::Forward(const TIdUDPDestination& to, std::span<const uint8_t> data) {
    Impl& s = *impl_;
    const Impl::Batch* batch = s.handling;
    if (!batch || data.data() < batch->bytes.get() ||
        data.data() + data.size() > batch->bytes.get() + batch->count * s.recvSize)
        throw std::logic_error("TIdUDPServer::Forward: not a datagram being handled");
    if (to.Length == 0) return;
    if (s.forwarded == s.forwards.size()) s.sendForwarded();
    std::memcpy(&s.forwardTo[s.forwarded], &to.Address, to.Length);
    s.forwardData[s.forwarded] = {const_cast<uint8_t*>(data.data()), data.size()};
    s.forwards[s.forwarded].msg_hdr.msg_namelen = to.Length;
    ++s.forwarded;
}
