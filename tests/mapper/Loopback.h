#pragma once
// The forwarder's remote end: an origin server with a behaviour per accepted connection
// (optionally TLS), and a latch.

#include <arpa/inet.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <string>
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
// handshake skips the behaviour.
class Origin {
public:
    using Behaviour = std::function<void(Peer&)>;

    explicit Origin(Behaviour behaviour, const std::string& ip = "127.0.0.1",
                    SSL_CTX* tls = nullptr)
        : behaviour_(std::move(behaviour)),
          tls_(tls),
          server_([this](Socket& s) { serve(s.fd()); }, ip) {}

    uint16_t Port() const { return server_.Port(); }
    int Accepted() const { return server_.Accepted(); }
    // Waits until every accepted connection's behaviour has returned.
    bool WaitAllDone() {
        return changed_.WaitFor([&] { return done_ == server_.Accepted(); });
    }

private:
    void serve(int fd) {
        sockaddr_storage from{};
        socklen_t size = sizeof from;
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&from), &size);
        char text[INET6_ADDRSTRLEN] = {};
        if (from.ss_family == AF_INET6)
            inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6&>(from).sin6_addr, text, sizeof text);
        else
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in&>(from).sin_addr, text, sizeof text);
        Peer peer{fd, nullptr, text};
        bool ok = true;
        if (tls_) {
            peer.ssl = SSL_new(tls_);
            SSL_set_fd(peer.ssl, fd);
            ok = SSL_accept(peer.ssl) == 1;
        }
        if (ok) behaviour_(peer);
        if (peer.ssl) SSL_free(peer.ssl);
        ::shutdown(fd, SHUT_RDWR);  // the remote's end, before it counts as done
        changed_.Notify([&] { ++done_; });
    }

    Behaviour behaviour_;
    SSL_CTX* tls_;
    Signal changed_;
    int done_ = 0;
    OriginServer server_;  // last: its threads use the members above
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
