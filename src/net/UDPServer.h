#pragma once
// A UDP server on one binding.
//
// Threads: the owner (the main thread) activates, sends and deactivates. A listener
// thread receives datagrams and hands them to the main thread in batches, handled one at
// a time in order. While the main thread handles a batch the listener receives the next,
// which it hands over once the first is done: at most one batch waits at a time, and the
// kernel's receive queue holds the rest.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "net/SocketHandle.h"

class TIdUDPServer {
public:
    // Main thread: data (cut to BufferSize), the sender's address text and port, the
    // binding. An exception it raises is dropped.
    using TUDPReadEvent = std::function<void(std::span<const uint8_t> data,
                                             const std::string& peerIP, uint16_t peerPort,
                                             const TIdSocketHandle& binding)>;

    TIdUDPServer();
    ~TIdUDPServer();  // deactivates

    TIdSocketHandle Binding;
    int BufferSize = 8192;
    TUDPReadEvent OnUDPRead;

    // Raises EIdCouldNotBindSocket. Deactivation (not from inside OnUDPRead) returns when
    // the listener has ended; from then on OnUDPRead is not called.
    void SetActive(bool active);
    bool Active() const;
    // Sends one datagram from the listening socket. ip is an address of the binding's
    // family (an IPv4 one also on an IPv6 binding, sent IPv4-mapped) or a host name,
    // resolved in that family. Raises EIdSocketError, or EIdResolveError for a name.
    void SendBuffer(const std::string& ip, uint16_t port, std::span<const uint8_t> data);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
