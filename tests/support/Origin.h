#pragma once
// The loopback origin server every suite talks to: a script serves each accepted
// connection, plain or over TLS, and the origin records where its connections came from,
// when their scripts were done and the HTTP requests the scripts read.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/Fixtures.h"

namespace fixtures {

// The Content-Length of an HTTP header block, or 0.
inline size_t ContentLength(const std::string& head) {
    for (size_t at = 0; (at = head.find('\n', at)) != std::string::npos;) {
        ++at;
        if (::strncasecmp(head.c_str() + at, "Content-Length:", 15) == 0)
            return std::stoul(head.substr(at + 15));
    }
    return 0;
}

// An HTTP/1.0 "200 OK" response carrying `body`.
inline std::string HttpOk(const std::string& body) {
    return "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// How long an origin's script may wait for its client at the most: the origin shuts every
// connection down when it goes, which ends such a wait long before.
inline constexpr std::chrono::hours Lifetime{1};

// The origin's end of one accepted connection: a Socket, through TLS when the origin has
// a TLS context, that knows where the connection came from.
class Peer : public Socket {
public:
    Peer(int fd, const sockaddr_storage& from, EventLog& requests)
        : Socket(fd), port_(PortOf(from)), requests_(requests) {
        char text[INET6_ADDRSTRLEN] = {};
        if (from.ss_family == AF_INET6)
            ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(from).sin6_addr, text,
                        sizeof text);
        else
            ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(from).sin_addr, text,
                        sizeof text);
        ip_ = text;
    }
    ~Peer() override { SSL_free(ssl_); }

    // The address and port the connection came from.
    const std::string& IP() const { return ip_; }
    uint16_t Port() const { return port_; }
    // Null on a plain connection.
    SSL* Tls() const { return ssl_; }

    // Answers whether the handshake went through.
    bool AcceptTls(SSL_CTX* context) {
        ssl_ = SSL_new(context);
        SSL_set_fd(ssl_, fd());
        return SSL_accept(ssl_) == 1;
    }

    // Holds the connection until the client ends it; the origin's end ends the wait too.
    void HoldUntilClosed() { PeerClosed(Lifetime); }

    // One HTTP request: its header block and the body its Content-Length gives. The
    // origin keeps it (Origin::Requests). Throws when the client ends or stalls first.
    std::string ReadRequest() {
        std::string request = ReadUntil("\r\n\r\n");
        request += ReadExactly(ContentLength(request));
        requests_.Add(request);
        return request;
    }

private:
    bool readAhead() const override { return ssl_ && SSL_has_pending(ssl_); }
    ssize_t readSome(void* buf, size_t n) override {
        if (!ssl_) return Socket::readSome(buf, n);
        const int got = SSL_read(ssl_, buf, static_cast<int>(n));
        if (got > 0) return got;
        errno = ECONNRESET;
        return SSL_get_error(ssl_, got) == SSL_ERROR_ZERO_RETURN ? 0 : -1;
    }
    ssize_t writeSome(const void* data, size_t n) const override {
        if (!ssl_) return Socket::writeSome(data, n);
        const int sent = SSL_write(ssl_, data, static_cast<int>(n));
        if (sent > 0) return sent;
        errno = ECONNRESET;
        return -1;
    }
    void endWrite() const override {
        if (ssl_) SSL_shutdown(ssl_);
    }

    std::string ip_;
    uint16_t port_;
    EventLog& requests_;
    SSL* ssl_ = nullptr;
};

struct OriginOptions {
    std::string ip = "127.0.0.1";  // IPv6 only when IPv6
    uint16_t port = 0;             // 0: an ephemeral one
    SSL_CTX* tls = nullptr;        // the handshake first; a failed one skips the script
};

// Listens on a loopback port and runs the script for each accepted connection on a thread
// of its own, then shuts the connection down, so the client sees the end at once. Stops
// and joins every thread on destruction; a script's exception ends only its connection.
class Origin {
public:
    using Script = std::function<void(Peer&)>;

    explicit Origin(Script script, const OriginOptions& options = {})
        : script_(std::move(script)), tls_(options.tls) {
        listenFd_ = Listen(options.ip, options.port);
        port_ = LocalPort(listenFd_);
        stopFd_ = ::eventfd(0, EFD_CLOEXEC);
        acceptor_ = std::thread([this] { acceptLoop(); });
    }
    ~Origin() {
        const uint64_t one = 1;
        [[maybe_unused]] auto w = ::write(stopFd_, &one, sizeof one);
        acceptor_.join();
        {
            std::lock_guard lock(changed_.Mutex());
            for (auto& c : clients_) c.peer.Shutdown();
        }
        for (auto& c : clients_) c.thread.join();
        ::close(listenFd_);
        ::close(stopFd_);
    }
    Origin(const Origin&) = delete;
    Origin& operator=(const Origin&) = delete;

    uint16_t Port() const { return port_; }
    int Accepted() {
        std::lock_guard lock(changed_.Mutex());
        return static_cast<int>(clients_.size());
    }
    // The ports the connections came from, in the order they were accepted, once at least
    // n have been.
    std::vector<uint16_t> PeerPorts(size_t n = 1) {
        changed_.WaitFor([&] { return clients_.size() >= n; });
        std::lock_guard lock(changed_.Mutex());
        std::vector<uint16_t> ports;
        for (const Client& c : clients_) ports.push_back(c.peer.Port());
        return ports;
    }
    // Waits until every accepted connection's script has returned and its connection is
    // shut down.
    bool WaitAllDone() {
        return changed_.WaitFor([&] { return done_ == clients_.size(); });
    }
    // The requests the scripts read with Peer::ReadRequest, in the order they were read.
    std::vector<std::string> Requests() { return requests_.Events(); }
    bool WaitForRequests(size_t n) { return requests_.WaitForCount(n); }

    // Sends back what comes until the client ends.
    static void Echo(Peer& peer) {
        for (std::string got; !(got = peer.ReadSome(Lifetime)).empty();) peer.Send(got);
    }

private:
    struct Client {
        Client(int fd, const sockaddr_storage& from, EventLog& requests)
            : peer(fd, from, requests) {}
        Peer peer;
        std::thread thread;
    };

    void acceptLoop() {
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
        for (;;) {
            if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
            if (fds[1].revents) return;
            if (!fds[0].revents) continue;
            sockaddr_storage from{};
            socklen_t length = sizeof from;
            const int fd =
                ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&from), &length, SOCK_CLOEXEC);
            if (fd < 0) continue;
            changed_.Notify([&] {
                Client& c = clients_.emplace_back(fd, from, requests_);
                c.thread = std::thread([this, &c] { serve(c.peer); });
            });
        }
    }

    void serve(Peer& peer) {
        try {
            if (!tls_ || peer.AcceptTls(tls_)) script_(peer);
        } catch (...) {
            // A script that failed shows in the test's own checks.
        }
        peer.Shutdown();
        changed_.Notify([&] { ++done_; });
    }

    Script script_;
    SSL_CTX* tls_;
    int listenFd_ = -1, stopFd_ = -1;
    uint16_t port_ = 0;
    Condition changed_;
    std::list<Client> clients_;
    size_t done_ = 0;
    EventLog requests_;
    std::thread acceptor_;  // last: it uses the members above
};

// Answers each HTTP request it reads with `response`.
inline Origin::Script AnswerHttp(std::string response) {
    return [response = std::move(response)](Peer& peer) {
        peer.ReadRequest();
        peer.Send(response);
    };
}

}  // namespace fixtures
