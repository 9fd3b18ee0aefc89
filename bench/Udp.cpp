/*
 * Measures how many datagrams per second a path delivers: udpRate runs two sender threads that
 * offer 512-byte datagrams in batches of 64 to the path's port for one second, while a UdpSink's
 * own thread polls its loopback socket and adds each received batch to an atomic counter. The rate
 * is the counter's growth divided by the sending time.
 */
#include "Udp.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "Paths.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto UdpTime = std::chrono::milliseconds(1000);
constexpr size_t DatagramSize = 512;
constexpr unsigned Batch = 64;
constexpr int Senders = 2;

// With port 0, bind picks any free port.
sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

// Sends batches of datagrams to port until the deadline.
void offer(uint16_t port, Clock::time_point end) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in to = loopback(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return;  // nothing offered: the figure shows it
    }
    std::vector<char> payload(DatagramSize, 'd');
    iovec iov{payload.data(), payload.size()};
    mmsghdr messages[Batch]{};
    for (mmsghdr& m : messages) {
        m.msg_hdr.msg_iov = &iov;
        m.msg_hdr.msg_iovlen = 1;
    }
    while (Clock::now() < end) ::sendmmsg(fd, messages, Batch, 0);  // a full queue drops
    ::close(fd);
}

}  // namespace

UdpSink::UdpSink() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // 8 << 20 is 8 MiB, so bursts from both senders can queue instead of being dropped; the kernel
    // may cap it.
    const int room = 8 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    sockaddr_in a = loopback(0);
    socklen_t length = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length) != 0)
        throw std::runtime_error("udp sink: bind failed");
    // getsockname reads back the port the kernel chose for port 0.
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { receive(); });
}

UdpSink::~UdpSink() {
    // The 100 ms poll timeout makes the loop see stop_ soon, so join returns promptly.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
}

void UdpSink::receive() {
    // The data is never read, only counted, so these 32 KiB sit outside the thread's stack.
    static char buffers[Batch][DatagramSize];
    iovec iovs[Batch];
    mmsghdr messages[Batch]{};
    for (unsigned i = 0; i < Batch; ++i) {
        iovs[i] = {buffers[i], DatagramSize};
        messages[i].msg_hdr.msg_iov = &iovs[i];
        messages[i].msg_hdr.msg_iovlen = 1;
    }
    while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        // A timeout or error goes back to check stop_.
        if (::poll(&p, 1, 100) <= 0) continue;
        const int n = ::recvmmsg(fd_, messages, Batch, MSG_DONTWAIT, nullptr);
        if (n > 0) count_.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
    }
}

double udpRate(const Path& path, const UdpSink& sink) {
    const uint64_t before = sink.Count();
    const Clock::time_point start = Clock::now();
    const Clock::time_point end = start + UdpTime;
    std::vector<std::thread> senders;
    for (int i = 0; i < Senders; ++i) senders.emplace_back(offer, path.Port(), end);
    for (std::thread& t : senders) t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // What was offered in time and is still on its way counts too.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // For example, 1,200,000 datagrams over 1.0 s gives 1.2e6 per second; the 100 ms wait is not
    // in seconds.
    return static_cast<double>(sink.Count() - before) / seconds;
}
