#pragma once
// Plain-socket peers for protocol tests: a client that sends and reads with deadlines,
// and a listener whose accepted peers run a handler on threads of their own. They use
// the system's sockets directly, so a test sees the bytes on the wire and not what the
// code under test thinks it wrote.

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
#include <functional>
#include <list>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace loopback {

using Clock = std::chrono::steady_clock;
inline constexpr std::chrono::milliseconds kPatience{10000};

inline int remainingMs(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Polls a condition that nothing signals until it holds; false when the deadline passes.
inline bool WaitUntil(const std::function<bool()>& condition) {
    const auto deadline = Clock::now() + kPatience;
    while (!condition()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Waits for a condition that another thread makes true; false when the deadline passes.
class Signal {
public:
    void Notify(const std::function<void()>& change = {}) {
        {
            std::lock_guard lock(mutex_);
            if (change) change();
        }
        cv_.notify_all();
    }
    bool WaitFor(const std::function<bool()>& condition) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, kPatience, condition);
    }
    std::mutex& Mutex() { return mutex_; }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
};

class Peer {
public:
    explicit Peer(int fd) : fd_(fd) {}
    Peer(Peer&& other) noexcept : fd_(std::exchange(other.fd_, -1)), pending_(std::move(other.pending_)) {}
    ~Peer() { Close(); }

    static Peer Connect(uint16_t port, const char* ip = "127.0.0.1") {
        const bool v6 = std::string_view(ip).find(':') != std::string_view::npos;
        const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) throw std::runtime_error("socket");
        int rc;
        if (v6) {
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_port = htons(port);
            ::inet_pton(AF_INET6, ip, &a.sin6_addr);
            rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        } else {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(port);
            ::inet_pton(AF_INET, ip, &a.sin_addr);
            rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        }
        if (rc != 0) {
            ::close(fd);
            throw std::runtime_error("connect: " + std::to_string(errno));
        }
        return Peer(fd);
    }

    int Fd() const { return fd_; }

    void Send(std::string_view data) {
        while (!data.empty()) {
            const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR) continue;
                throw std::runtime_error("send: " + std::to_string(errno));
            }
            data.remove_prefix(static_cast<size_t>(n));
        }
    }
    void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }
    void Close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    // Everything up to and including the first `needle`; what came after stays pending.
    // Throws when the deadline passes or the peer closes first.
    std::string ReadUntil(std::string_view needle) {
        const auto deadline = Clock::now() + kPatience;
        for (;;) {
            if (const size_t at = pending_.find(needle); at != std::string::npos) {
                std::string head = pending_.substr(0, at + needle.size());
                pending_.erase(0, at + needle.size());
                return head;
            }
            if (!fill(deadline)) throw std::runtime_error("closed before: " + std::string(needle) + "; got: " + pending_);
        }
    }
    std::string ReadExactly(size_t n) {
        const auto deadline = Clock::now() + kPatience;
        while (pending_.size() < n)
            if (!fill(deadline)) throw std::runtime_error("closed early; got: " + pending_);
        std::string head = pending_.substr(0, n);
        pending_.erase(0, n);
        return head;
    }
    // What is there, or what the next read brings; empty when the peer closed.
    std::string ReadSome() {
        if (pending_.empty() && !fill(Clock::now() + kPatience)) return {};
        return std::exchange(pending_, {});
    }
    // Everything until the peer closes.
    std::string ReadToEnd() {
        const auto deadline = Clock::now() + kPatience;
        while (fill(deadline)) {
        }
        return std::exchange(pending_, {});
    }
    // Whether the peer closed (after draining what it sent) within the patience.
    bool ClosedByPeer() {
        const auto deadline = Clock::now() + kPatience;
        try {
            while (fill(deadline)) {
            }
            return true;
        } catch (const std::runtime_error&) {
            return false;
        }
    }
    const std::string& Pending() const { return pending_; }

private:
    // Reads once; false at the end of the stream; throws at the deadline.
    bool fill(Clock::time_point deadline) {
        pollfd p{fd_, POLLIN, 0};
        for (;;) {
            const int rc = ::poll(&p, 1, remainingMs(deadline));
            if (rc < 0 && errno == EINTR) continue;
            if (rc <= 0) throw std::runtime_error("timed out; got: " + pending_);
            break;
        }
        char buf[65536];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n < 0) {
            if (errno == ECONNRESET) return false;
            throw std::runtime_error("recv: " + std::to_string(errno));
        }
        if (n == 0) return false;
        pending_.append(buf, static_cast<size_t>(n));
        return true;
    }

    int fd_;
    std::string pending_;
};

// Listens on loopback; each accepted peer runs `handler` on a thread of its own.
class Listener {
public:
    using Handler = std::function<void(Peer&)>;

    explicit Listener(Handler handler, uint16_t port = 0, const char* ip = "127.0.0.1")
        : handler_(std::move(handler)) {
        const bool v6 = std::string_view(ip).find(':') != std::string_view::npos;
        fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        int rc;
        if (v6) {
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_port = htons(port);
            ::inet_pton(AF_INET6, ip, &a.sin6_addr);
            rc = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        } else {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(port);
            ::inet_pton(AF_INET, ip, &a.sin_addr);
            rc = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        }
        if (rc != 0 || ::listen(fd_, 64) != 0) {
            ::close(fd_);
            throw std::runtime_error("bind: " + std::to_string(errno));
        }
        sockaddr_storage bound{};
        socklen_t len = sizeof bound;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &len);
        port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                         : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
        acceptor_ = std::thread([this] { acceptLoop(); });
    }
    ~Listener() {
        ::shutdown(fd_, SHUT_RDWR);
        acceptor_.join();
        ::close(fd_);
        {
            std::lock_guard lock(mutex_);
            for (int fd : live_) ::shutdown(fd, SHUT_RDWR);
        }
        for (auto& t : workers_) t.join();
    }

    uint16_t Port() const { return port_; }
    int Accepted() const { return accepted_; }

private:
    void acceptLoop() {
        for (;;) {
            const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                return;
            }
            ++accepted_;
            std::lock_guard lock(mutex_);
            live_.push_back(fd);
            workers_.emplace_back([this, fd] {
                Peer peer(fd);
                try {
                    handler_(peer);
                } catch (const std::exception&) {
                    // A peer that failed its script shows in the test's own checks.
                }
                std::lock_guard lock(mutex_);
                live_.remove(fd);
                peer.Close();
            });
        }
    }

    Handler handler_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<int> accepted_{0};
    std::thread acceptor_;
    std::mutex mutex_;
    std::list<int> live_;
    std::list<std::thread> workers_;
};

}  // namespace loopback
