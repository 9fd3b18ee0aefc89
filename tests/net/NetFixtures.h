#pragma once
// Loopback helpers for the socket-layer tests and the protocol tests built on them:
// bounded waits, a raw client socket, and an origin server independent of the code
// under test.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <list>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "net/Connection.h"
#include "platform/MainThread.h"

namespace netfix {

using namespace std::chrono_literals;

// Waits until done() answers true or the deadline passes; on the main thread it runs
// hand-overs meanwhile. Answers done()'s last value.
inline bool WaitFor(const std::function<bool()>& done,
                    std::chrono::milliseconds deadline = 10s) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        if (MainThread::IsMainThread()) MainThread::Pump();
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(1ms);
    }
}

// A raw client socket that closes itself.
class Socket {
public:
    Socket() = default;
    explicit Socket(int fd) : fd_(fd) {}
    Socket(Socket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Socket& operator=(Socket&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    int fd() const { return fd_; }

    // Connects to ip:port (IPv4 or IPv6 text); throws when it cannot.
    static Socket Connect(const std::string& ip, uint16_t port) {
        sockaddr_storage a{};
        socklen_t length;
        if (ip.find(':') != std::string::npos) {
            auto& v6 = reinterpret_cast<sockaddr_in6&>(a);
            v6.sin6_family = AF_INET6;
            v6.sin6_port = htons(port);
            inet_pton(AF_INET6, ip.c_str(), &v6.sin6_addr);
            length = sizeof v6;
        } else {
            auto& v4 = reinterpret_cast<sockaddr_in&>(a);
            v4.sin_family = AF_INET;
            v4.sin_port = htons(port);
            inet_pton(AF_INET, ip.c_str(), &v4.sin_addr);
            length = sizeof v4;
        }
        Socket s(::socket(a.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (::connect(s.fd_, reinterpret_cast<sockaddr*>(&a), length) != 0)
            throw std::runtime_error("connect: " + std::string(std::strerror(errno)));
        return s;
    }

    void Send(std::string_view bytes) const {
        size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n < 0) throw std::runtime_error("send: " + std::string(std::strerror(errno)));
            sent += static_cast<size_t>(n);
        }
    }

    // Reads until n bytes, the end of the stream or the deadline; answers what came.
    std::string Receive(size_t n, std::chrono::milliseconds deadline = 10s) const {
        std::string got;
        const auto end = std::chrono::steady_clock::now() + deadline;
        char buf[65536];
        while (got.size() < n) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            const ssize_t r = ::recv(fd_, buf, std::min(sizeof buf, n - got.size()), 0);
            if (r <= 0) break;
            got.append(buf, static_cast<size_t>(r));
        }
        return got;
    }

    // Reads until the peer closes (or the deadline); answers everything read.
    std::string ReceiveAll(std::chrono::milliseconds deadline = 10s) const {
        return Receive(SIZE_MAX, deadline);
    }

    // True when the peer closed (or reset) within the deadline.
    bool PeerClosed(std::chrono::milliseconds deadline = 10s) const {
        const auto end = std::chrono::steady_clock::now() + deadline;
        char buf[4096];
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                return false;
            if (::recv(fd_, buf, sizeof buf, 0) <= 0) return true;
        }
    }

    void ShutdownWrite() const { ::shutdown(fd_, SHUT_WR); }

private:
    int fd_ = -1;
};

// A connected loopback TCP pair: the raw peer and the other end's descriptor.
struct SocketPair {
    Socket peer;
    int fd = -1;  // to be owned by the code under test
};

inline SocketPair MakeSocketPair() {
    const int listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (::bind(listenFd, reinterpret_cast<sockaddr*>(&a), length) != 0 ||
        ::listen(listenFd, 1) != 0 ||
        ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&a), &length) != 0)
        throw std::runtime_error("socket pair: " + std::string(std::strerror(errno)));
    SocketPair pair;
    pair.peer = Socket::Connect("127.0.0.1", ntohs(a.sin_port));
    pair.fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listenFd);
    return pair;
}

// A connection under test and the raw peer it talks to.
struct ConnectionPair {
    Socket peer;
    TIdTCPConnection connection;

    explicit ConnectionPair(SocketPair p = MakeSocketPair())
        : peer(std::move(p.peer)), connection(std::make_unique<TIdIOHandlerSocket>(p.fd)) {}
};

// A loopback origin server on an ephemeral port. Each accepted client is handled on its
// own thread by Handler (default: echo until the client closes). Stops and joins every
// thread on destruction.
class OriginServer {
public:
    using Handler = std::function<void(Socket&)>;

    explicit OriginServer(Handler handler = Echo, const std::string& ip = "127.0.0.1")
        : handler_(std::move(handler)), ip_(ip) {
        const bool v6 = ip.find(':') != std::string::npos;
        sockaddr_storage a{};
        socklen_t length;
        if (v6) {
            auto& s6 = reinterpret_cast<sockaddr_in6&>(a);
            s6.sin6_family = AF_INET6;
            inet_pton(AF_INET6, ip.c_str(), &s6.sin6_addr);
            length = sizeof s6;
        } else {
            auto& s4 = reinterpret_cast<sockaddr_in&>(a);
            s4.sin_family = AF_INET;
            inet_pton(AF_INET, ip.c_str(), &s4.sin_addr);
            length = sizeof s4;
        }
        listenFd_ = ::socket(a.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), length) != 0 ||
            ::listen(listenFd_, 64) != 0 ||
            ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &length) != 0)
            throw std::runtime_error("origin server: " + std::string(std::strerror(errno)));
        port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6&>(a).sin6_port
                         : reinterpret_cast<sockaddr_in&>(a).sin_port);
        stopFd_ = ::eventfd(0, EFD_CLOEXEC);
        acceptor_ = std::thread([this] { acceptLoop(); });
    }

    ~OriginServer() {
        const uint64_t one = 1;
        [[maybe_unused]] auto w = ::write(stopFd_, &one, sizeof one);
        acceptor_.join();
        {
            std::lock_guard lock(mutex_);
            for (auto& c : clients_) ::shutdown(c.socket.fd(), SHUT_RDWR);
        }
        for (auto& c : clients_) c.thread.join();
        ::close(listenFd_);
        ::close(stopFd_);
    }

    uint16_t Port() const { return port_; }
    const std::string& IP() const { return ip_; }
    int Accepted() const {
        std::lock_guard lock(mutex_);
        return static_cast<int>(clients_.size());
    }

    static void Echo(Socket& s) {
        char buf[65536];
        for (;;) {
            const ssize_t n = ::recv(s.fd(), buf, sizeof buf, 0);
            if (n <= 0) return;
            if (::send(s.fd(), buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) return;
        }
    }

private:
    struct Client {
        Socket socket;
        std::thread thread;
    };

    void acceptLoop() {
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
        for (;;) {
            if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
            if (fds[1].revents) return;
            if (!fds[0].revents) continue;
            const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            std::lock_guard lock(mutex_);
            auto& c = clients_.emplace_back(Client{Socket(fd), {}});
            c.thread = std::thread([this, &c] {
                try {
                    handler_(c.socket);
                } catch (...) {
                }
                ::shutdown(c.socket.fd(), SHUT_RDWR);  // the client sees the end at once
            });
        }
    }

    Handler handler_;
    std::string ip_;
    int listenFd_ = -1, stopFd_ = -1;
    uint16_t port_ = 0;
    std::thread acceptor_;
    mutable std::mutex mutex_;
    std::list<Client> clients_;
};

}  // namespace netfix
