#pragma once
// SOCKS test helpers: a byte-level client, an origin that runs a script on each accepted
// connection, and the byte strings the protocol is made of.

#include <sys/socket.h>

#include <condition_variable>
#include <cstdio>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "support/Fixtures.h"

namespace sockstest {

using Bytes = std::vector<uint8_t>;
using fixtures::Socket;

inline std::string asText(const Bytes& bytes) { return {bytes.begin(), bytes.end()}; }
inline Bytes asBytes(const std::string& text) { return {text.begin(), text.end()}; }

inline sockaddr_storage loopback(bool six, uint16_t port, socklen_t& length) {
    sockaddr_storage address;
    length = fixtures::MakeAddress(six ? "::1" : "127.0.0.1", port, address);
    return address;
}

// A client socket connected to a loopback port, speaking bytes.
class RawClient {
public:
    explicit RawClient(uint16_t port, bool six = false)
        : socket_(Socket::Connect(port, six ? "::1" : "127.0.0.1")) {}

    int fd() const { return socket_.fd(); }
    void send(const Bytes& data) { socket_.Send(asText(data)); }
    void send(const std::string& text) { socket_.Send(text); }
    // Exactly n bytes (fewer when the peer closes or the deadline passes).
    Bytes recv(size_t n) { return asBytes(socket_.Receive(n)); }
    Bytes recvToEnd() { return asBytes(socket_.ReadToEnd()); }
    void shutdownWrite() { socket_.ShutdownWrite(); }

private:
    Socket socket_;
};

// A loopback origin whose script serves each accepted connection, recording the ports
// they came from.
class Origin {
public:
    using Script = std::function<void(Socket&)>;

    explicit Origin(Script serve, bool six = false)
        : serve_(std::move(serve)),
          server_([this](Socket& s) { accepted(s); }, six ? "::1" : "127.0.0.1") {}

    uint16_t port() const { return server_.Port(); }
    // Ports of the peers accepted, in order, once at least n have been (bounded wait).
    std::vector<uint16_t> peerPorts(size_t n = 1) {
        std::unique_lock lock(mutex_);
        accepted_.wait_for(lock, fixtures::Patience, [&] { return peerPorts_.size() >= n; });
        return peerPorts_;
    }

private:
    void accepted(Socket& s) {
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        ::getpeername(s.fd(), reinterpret_cast<sockaddr*>(&peer), &length);
        {
            std::lock_guard lock(mutex_);
            peerPorts_.push_back(fixtures::PortOf(peer));
        }
        accepted_.notify_all();
        serve_(s);
    }

    Script serve_;
    std::mutex mutex_;
    std::condition_variable accepted_;
    std::vector<uint16_t> peerPorts_;
    fixtures::OriginServer server_;  // last: its threads use the members above
};

// Origin scripts.
inline Origin::Script echoScript() { return fixtures::OriginServer::Echo; }

// Takes n bytes, then answers "ok".
inline Origin::Script sinkScript(size_t n) {
    return [n](Socket& s) {
        if (s.Receive(n).size() == n) s.Send("ok");
    };
}

inline Origin::Script sendAndCloseScript(Bytes data) {
    return [data = std::move(data)](Socket& s) { s.Send(asText(data)); };
}

// Answers one HTTP request with a fixed body.
inline Origin::Script httpScript(std::string body) {
    return [body = std::move(body)](Socket& s) {
        s.ReadUntil("\r\n\r\n");
        s.Send("HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
               body);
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

// Runs a shell command; answers its exit status and what it wrote to its output.
inline std::pair<int, std::string> runCommand(const std::string& command) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return {-1, output};
    char buf[4096];
    size_t got;
    while ((got = fread(buf, 1, sizeof buf, pipe)) > 0) output.append(buf, got);
    return {pclose(pipe), output};
}

inline Bytes portBytes(uint16_t port) {
    return {static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)};
}

}  // namespace sockstest
