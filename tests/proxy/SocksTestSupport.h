#pragma once
// Loopback helpers for the SOCKS tests: a raw client socket with bounded waits, and an
// origin server that runs a script on each accepted connection in its own thread.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace sockstest {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
constexpr auto kDeadline = std::chrono::seconds(10);

inline sockaddr_storage loopback(bool six, uint16_t port, socklen_t& length) {
    sockaddr_storage address{};
    if (six) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&address);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        a->sin6_port = htons(port);
        length = sizeof(sockaddr_in6);
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&address);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a->sin_port = htons(port);
        length = sizeof(sockaddr_in);
    }
    return address;
}

inline uint16_t localPort(int fd) {
    sockaddr_storage a{};
    socklen_t length = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    return a.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port)
                                   : ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
}

inline uint16_t peerPort(int fd) {
    sockaddr_storage a{};
    socklen_t length = sizeof a;
    getpeername(fd, reinterpret_cast<sockaddr*>(&a), &length);
    return a.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port)
                                   : ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
}

// Waits for fd to become readable, at most until the deadline; false on time-out.
inline bool waitReadable(int fd, Clock::time_point deadline) {
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        const int r = poll(&p, 1, static_cast<int>(left.count()));
        if (r > 0) return true;
        if (r < 0 && errno != EINTR) return false;
    }
}

// Reads exactly n bytes (fewer when the peer closes or the deadline passes).
inline Bytes recvFd(int fd, size_t n) {
    Bytes out;
    const auto deadline = Clock::now() + kDeadline;
    uint8_t buf[65536];
    while (out.size() < n && waitReadable(fd, deadline)) {
        const ssize_t got = recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
        if (got <= 0) break;
        out.insert(out.end(), buf, buf + got);
    }
    return out;
}

// Reads until the peer closes (or resets); bounded by the deadline.
inline Bytes recvToEndFd(int fd) {
    Bytes out;
    const auto deadline = Clock::now() + kDeadline;
    uint8_t buf[65536];
    while (waitReadable(fd, deadline)) {
        const ssize_t got = recv(fd, buf, sizeof buf, 0);
        if (got <= 0) break;
        out.insert(out.end(), buf, buf + got);
    }
    return out;
}

inline void sendFd(int fd, const uint8_t* data, size_t n) {
    for (size_t sent = 0; sent < n;) {
        const ssize_t s = send(fd, data + sent, n - sent, MSG_NOSIGNAL);
        if (s <= 0) throw std::runtime_error("send failed");
        sent += static_cast<size_t>(s);
    }
}

// A client socket connected to a loopback port.
class RawClient {
public:
    explicit RawClient(uint16_t port, bool six = false) {
        socklen_t length;
        const sockaddr_storage address = loopback(six, port, length);
        fd_ = socket(address.ss_family, SOCK_STREAM, 0);
        if (connect(fd_, reinterpret_cast<const sockaddr*>(&address), length) != 0)
            throw std::runtime_error("connect failed");
    }
    ~RawClient() { close(fd_); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    int fd() const { return fd_; }
    void send(const Bytes& data) { sendFd(fd_, data.data(), data.size()); }
    void send(const std::string& text) {
        sendFd(fd_, reinterpret_cast<const uint8_t*>(text.data()), text.size());
    }
    Bytes recv(size_t n) { return recvFd(fd_, n); }
    Bytes recvToEnd() { return recvToEndFd(fd_); }
    void shutdownWrite() { shutdown(fd_, SHUT_WR); }

private:
    int fd_ = -1;
};

// A loopback listener whose thread serves each accepted connection with `serve`, one
// after another, until the origin is destroyed.
class Origin {
public:
    using Script = std::function<void(int fd)>;

    explicit Origin(Script serve, bool six = false) : serve_(std::move(serve)) {
        socklen_t length;
        const sockaddr_storage address = loopback(six, 0, length);
        fd_ = socket(address.ss_family, SOCK_STREAM, 0);
        const int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (bind(fd_, reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
            listen(fd_, 16) != 0)
            throw std::runtime_error("origin listen failed");
        port_ = localPort(fd_);
        thread_ = std::thread([this] { run(); });
    }
    ~Origin() {
        shutdown(fd_, SHUT_RDWR);  // wakes the blocked accept
        thread_.join();
        close(fd_);
    }

    uint16_t port() const { return port_; }
    // Ports of the peers accepted, in order, once at least n have been (bounded wait).
    std::vector<uint16_t> peerPorts(size_t n = 1) {
        std::unique_lock lock(mutex_);
        accepted_.wait_for(lock, kDeadline, [&] { return peerPorts_.size() >= n; });
        return peerPorts_;
    }

private:
    void run() {
        for (;;) {
            const int client = accept(fd_, nullptr, nullptr);
            if (client < 0) {
                if (errno == EINTR) continue;
                return;
            }
            {
                std::lock_guard lock(mutex_);
                peerPorts_.push_back(peerPort(client));
            }
            accepted_.notify_all();
            try {
                serve_(client);
            } catch (...) {
            }
            close(client);
        }
    }

    Script serve_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable accepted_;
    std::vector<uint16_t> peerPorts_;
};

// Origin scripts.
inline Origin::Script echoScript() {
    return [](int fd) {
        uint8_t buf[65536];
        for (;;) {
            if (!waitReadable(fd, Clock::now() + kDeadline)) return;
            const ssize_t got = recv(fd, buf, sizeof buf, 0);
            if (got <= 0) return;
            sendFd(fd, buf, static_cast<size_t>(got));
        }
    };
}

// Takes n bytes, then answers "ok".
inline Origin::Script sinkScript(size_t n) {
    return [n](int fd) {
        if (recvFd(fd, n).size() == n) sendFd(fd, reinterpret_cast<const uint8_t*>("ok"), 2);
    };
}

inline Origin::Script sendAndCloseScript(Bytes data) {
    return [data = std::move(data)](int fd) { sendFd(fd, data.data(), data.size()); };
}

// Answers one HTTP request with a fixed body.
inline Origin::Script httpScript(std::string body) {
    return [body = std::move(body)](int fd) {
        std::string request;
        uint8_t buf[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
            if (!waitReadable(fd, Clock::now() + kDeadline)) return;
            const ssize_t got = recv(fd, buf, sizeof buf, 0);
            if (got <= 0) return;
            request.append(reinterpret_cast<char*>(buf), static_cast<size_t>(got));
        }
        const std::string response =
            "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        sendFd(fd, reinterpret_cast<const uint8_t*>(response.data()), response.size());
    };
}

inline Bytes patternBytes(size_t n, uint32_t seed = 1) {
    Bytes out(n);
    for (auto& b : out) {
        seed = seed * 1103515245 + 12345;
        b = static_cast<uint8_t>(seed >> 16);
    }
    return out;
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline Bytes portBytes(uint16_t port) {
    return {static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)};
}

}  // namespace sockstest
