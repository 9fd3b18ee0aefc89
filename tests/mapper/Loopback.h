#pragma once
// Loopback helpers for the forwarder's tests: an origin server with a behaviour per
// accepted connection (optionally TLS), a blocking client with bounded waits, and a
// recorder of server events.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace loopback {

using namespace std::chrono_literals;
constexpr auto Patience = 10s;

inline bool isV6(const std::string& ip) { return ip.find(':') != std::string::npos; }

// Fills a sockaddr for an address text and port; answers its length.
inline socklen_t makeAddress(const std::string& ip, uint16_t port, sockaddr_storage& out) {
    std::memset(&out, 0, sizeof out);
    if (isV6(ip)) {
        auto& a = reinterpret_cast<sockaddr_in6&>(out);
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(port);
        inet_pton(AF_INET6, ip.c_str(), &a.sin6_addr);
        return sizeof a;
    }
    auto& a = reinterpret_cast<sockaddr_in&>(out);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    return sizeof a;
}

// A socket bound to an ephemeral port (listening when asked); answers the fd and port.
inline int bindEphemeral(const std::string& ip, bool listening, uint16_t& port,
                         int backlog = 64) {
    const int fd = ::socket(isV6(ip) ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    if (isV6(ip)) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    sockaddr_storage address;
    const socklen_t length = makeAddress(ip, 0, address);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        (listening && ::listen(fd, backlog) != 0)) {
        ::close(fd);
        throw std::runtime_error("cannot bind " + ip);
    }
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    port = ntohs(address.ss_family == AF_INET6
                     ? reinterpret_cast<sockaddr_in6&>(address).sin6_port
                     : reinterpret_cast<sockaddr_in&>(address).sin_port);
    return fd;
}

// The origin's side of one accepted connection; its reads block until data or the end.
struct Peer {
    int fd = -1;
    SSL* ssl = nullptr;
    std::string ip;  // the address the connection came from

    size_t read(void* buf, size_t n) {
        if (ssl) {
            const int got = SSL_read(ssl, buf, static_cast<int>(n));
            return got > 0 ? static_cast<size_t>(got) : 0;
        }
        const ssize_t got = ::recv(fd, buf, n, 0);
        return got > 0 ? static_cast<size_t>(got) : 0;
    }
    bool readExact(void* buf, size_t n) {
        for (size_t done = 0; done < n;) {
            const size_t got = read(static_cast<char*>(buf) + done, n - done);
            if (got == 0) return false;
            done += got;
        }
        return true;
    }
    bool writeAll(const void* buf, size_t n) {
        for (size_t done = 0; done < n;) {
            const auto* from = static_cast<const char*>(buf) + done;
            const ssize_t sent = ssl ? SSL_write(ssl, from, static_cast<int>(n - done))
                                     : ::send(fd, from, n - done, MSG_NOSIGNAL);
            if (sent <= 0) return false;
            done += static_cast<size_t>(sent);
        }
        return true;
    }
    // Echoes until the other side closes.
    void echo() {
        char buf[16384];
        while (size_t got = read(buf, sizeof buf))
            if (!writeAll(buf, got)) return;
    }
};

// Listens on ip (IPv6 only when ip is IPv6) and runs the behaviour for each accepted
// connection on its own thread. With a TLS context the handshake comes first; a failed
// handshake is counted and the behaviour not run.
class Origin {
public:
    using Behaviour = std::function<void(Peer&)>;

    explicit Origin(Behaviour behaviour, std::string ip = "127.0.0.1", SSL_CTX* tls = nullptr)
        : behaviour_(std::move(behaviour)), tls_(tls) {
        listenFd_ = bindEphemeral(ip, true, port_);
        acceptor_ = std::thread([this] { acceptLoop(); });
    }
    ~Origin() {
        ::shutdown(listenFd_, SHUT_RDWR);
        acceptor_.join();
        {
            std::lock_guard lock(mutex_);
            for (int fd : peers_) ::shutdown(fd, SHUT_RDWR);
        }
        for (auto& t : threads_) t.join();
        ::close(listenFd_);
    }

    uint16_t Port() const { return port_; }
    int Accepted() {
        std::lock_guard lock(mutex_);
        return accepted_;
    }
    int HandshakesFailed() {
        std::lock_guard lock(mutex_);
        return failed_;
    }
    // Waits until every accepted connection's behaviour has returned.
    bool WaitAllDone() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, Patience, [&] { return done_ == accepted_; });
    }

private:
    void acceptLoop() {
        for (;;) {
            sockaddr_storage from;
            socklen_t size = sizeof from;
            const int fd = ::accept(listenFd_, reinterpret_cast<sockaddr*>(&from), &size);
            if (fd < 0) return;
            char text[INET6_ADDRSTRLEN] = {};
            if (from.ss_family == AF_INET6)
                inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6&>(from).sin6_addr, text,
                          sizeof text);
            else
                inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in&>(from).sin_addr, text,
                          sizeof text);
            std::lock_guard lock(mutex_);
            ++accepted_;
            peers_.push_back(fd);
            threads_.emplace_back([this, fd, ip = std::string(text)] { serve(fd, ip); });
        }
    }
    void serve(int fd, std::string ip) {
        Peer peer{fd, nullptr, std::move(ip)};
        bool ok = true;
        if (tls_) {
            peer.ssl = SSL_new(tls_);
            SSL_set_fd(peer.ssl, fd);
            ok = SSL_accept(peer.ssl) == 1;
        }
        if (ok) behaviour_(peer);
        if (peer.ssl) SSL_free(peer.ssl);
        std::lock_guard lock(mutex_);
        // The socket is closed only here, so a shutdown from the destructor never hits a
        // reused descriptor.
        std::erase(peers_, fd);
        ::close(fd);
        if (!ok) ++failed_;
        ++done_;
        changed_.notify_all();
    }

    Behaviour behaviour_;
    SSL_CTX* tls_;
    int listenFd_ = -1;
    uint16_t port_ = 0;
    std::thread acceptor_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<int> peers_;
    std::vector<std::thread> threads_;
    int accepted_ = 0, done_ = 0, failed_ = 0;
};

// A blocking client whose every wait is bounded by Patience.
class Client {
public:
    explicit Client(uint16_t port, const std::string& ip = "127.0.0.1") {
        fd_ = ::socket(isV6(ip) ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
        sockaddr_storage address;
        const socklen_t length = makeAddress(ip, port, address);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0)
            throw std::runtime_error("client cannot connect");
    }
    ~Client() { Close(); }

    // Answers whether everything went.
    bool Send(const void* data, size_t n) {
        for (size_t done = 0; done < n;) {
            const ssize_t sent =
                ::send(fd_, static_cast<const char*>(data) + done, n - done, MSG_NOSIGNAL);
            if (sent <= 0) return false;
            done += static_cast<size_t>(sent);
        }
        return true;
    }
    bool Send(std::string_view text) { return Send(text.data(), text.size()); }

    // Exactly n bytes, or fewer when the peer closes or the wait runs out.
    std::string Recv(size_t n) {
        std::string out(n, '\0');
        out.resize(RecvInto(out.data(), n));
        return out;
    }
    size_t RecvInto(void* buf, size_t n) {
        size_t done = 0;
        const auto deadline = std::chrono::steady_clock::now() + Patience;
        while (done < n && waitReadable(deadline)) {
            const ssize_t got = ::recv(fd_, static_cast<char*>(buf) + done, n - done, 0);
            if (got <= 0) break;
            done += static_cast<size_t>(got);
        }
        return done;
    }
    // True when the peer closes with nothing more sent, within the wait.
    bool SeesEnd() {
        char byte;
        return waitReadable(std::chrono::steady_clock::now() + Patience) &&
               ::recv(fd_, &byte, 1, 0) <= 0;
    }
    // Wakes a send blocked on another thread, which then fails.
    void Shutdown() { ::shutdown(fd_, SHUT_RDWR); }
    void Close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    bool waitReadable(std::chrono::steady_clock::time_point deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fd_, POLLIN, 0};
        return left.count() > 0 && ::poll(&p, 1, static_cast<int>(left.count())) > 0;
    }

    int fd_ = -1;
};

// Events in the order the server's threads fired them.
class EventLog {
public:
    void Add(std::string event) {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
        changed_.notify_all();
    }
    bool WaitForCount(size_t n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, Patience, [&] { return events_.size() >= n; });
    }
    std::vector<std::string> Events() {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> events_;
};

// Set by one thread, awaited by another.
class Latch {
public:
    void Open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    bool Wait() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, Patience, [&] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

}  // namespace loopback
