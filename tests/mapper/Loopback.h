#pragma once
// The forwarder's remote end: an origin server with a behaviour per accepted connection
// (optionally TLS), and a recorder of server events.

#include <arpa/inet.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/Fixtures.h"

namespace fixtures {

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
        listenFd_ = Listen(ip);
        port_ = LocalPort(listenFd_);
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

// Events in the order the server's threads fired them.
class EventLog {
public:
    void Add(std::string event) {
        changed_.Notify([&] { events_.push_back(std::move(event)); });
    }
    bool WaitForCount(size_t n) {
        return changed_.WaitFor([&] { return events_.size() >= n; });
    }
    std::vector<std::string> Events() {
        std::lock_guard lock(changed_.Mutex());
        return events_;
    }

private:
    Signal changed_;
    std::vector<std::string> events_;
};

// Set by one thread, awaited by another.
class Latch {
public:
    void Open() {
        opened_.Notify([&] { open_ = true; });
    }
    bool Wait() {
        return opened_.WaitFor([&] { return open_; });
    }

private:
    Signal opened_;
    bool open_ = false;
};

}  // namespace fixtures
