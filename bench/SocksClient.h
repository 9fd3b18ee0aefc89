#pragma once
// A client's side of a SOCKS 5 CONNECT without login to a loopback origin, each answer
// awaited as a client would: the rate benchmark's and the system-call count's.

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>

inline void sendAll(int fd, const void* data, size_t n) {
    if (::send(fd, data, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n))
        throw std::runtime_error("SOCKS request not sent");
}

inline void recvExactly(int fd, void* data, size_t n) {
    for (size_t got = 0; got < n;) {
        const ssize_t r = ::recv(fd, static_cast<char*>(data) + got, n - got, 0);
        if (r <= 0) throw std::runtime_error("the path ended early");
        got += static_cast<size_t>(r);
    }
}

// Greeting, then CONNECT to 127.0.0.1:originPort.
inline void socks5Connect(int fd, uint16_t originPort) {
    const uint8_t greeting[] = {5, 1, 0};
    sendAll(fd, greeting, sizeof greeting);
    uint8_t method[2];
    recvExactly(fd, method, sizeof method);
    if (method[0] != 5 || method[1] != 0) throw std::runtime_error("SOCKS method refused");
    const auto high = static_cast<uint8_t>(originPort >> 8);
    const auto low = static_cast<uint8_t>(originPort);
    const uint8_t request[] = {5, 1, 0, 1, 127, 0, 0, 1, high, low};
    sendAll(fd, request, sizeof request);
    uint8_t reply[10];
    recvExactly(fd, reply, sizeof reply);
    if (reply[0] != 5 || reply[1] != 0) throw std::runtime_error("SOCKS request refused");
}
