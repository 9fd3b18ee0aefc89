#pragma once
// A UDP server on one binding.
//
// Threads: the owner (the main thread) activates, sends and deactivates. A listener
// thread receives datagrams and hands them to the main thread, waiting until they are
// handled; batches may go over in one hand-over, handled one at a time in order.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "net/TCPServer.h"  // TIdSocketHandle, TIdIPVersion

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

    // Raises EIdCouldNotBindSocket.
    void SetActive(bool active);
    bool Active() const;
    // Sends one datagram from the listening socket. Raises EIdSocketError.
    void SendBuffer(const std::string& ip, uint16_t port, std::span<const uint8_t> data);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
