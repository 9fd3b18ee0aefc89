#pragma once
// SOCKS test helpers: a byte-level client, origin scripts, and the byte strings the
// protocol is made of.

#include <sys/socket.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "support/Origin.h"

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

// Origin script: takes n bytes, then answers "ok".
inline fixtures::Origin::Script sinkScript(size_t n) {
    return [n](fixtures::Peer& s) {
        if (s.Receive(n).size() == n) s.Send("ok");
    };
}

// Origin script: sends the data, then ends.
inline fixtures::Origin::Script sendAndCloseScript(Bytes data) {
    return [data = std::move(data)](fixtures::Peer& s) { s.Send(asText(data)); };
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
