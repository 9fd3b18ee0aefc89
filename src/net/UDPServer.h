#pragma once
// A UDP server on one binding.
//
// Threads: the owner (the main thread) activates, sends and deactivates. A listener
// thread receives datagrams in batches (one recvmmsg each) and hands them to the main
// thread, handled one at a time in order; what the handler forwards from a batch leaves in
// one sendmmsg once the batch is done. The listener reads a few batches ahead of the main
// thread, into buffers made at activation; beyond them the kernel's receive queue holds
// what comes (and drops it under overload).

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "net/SocketHandle.h"

// Where a datagram sent from the listening socket goes, worked out once for many datagrams.
struct TIdUDPDestination {
    sockaddr_storage Address{};
    socklen_t Length = 0;  // 0: no address of the binding's family; nothing can go there
    // The listening socket itself: a datagram sent there would come straight back.
    bool Listener = false;
};

class TIdUDPServer {
public:
    // Main thread: data (cut to BufferSize), the sender's address text and port, the
    // binding. An exception it raises is dropped.
    using TUDPReadEvent =
        std::function<void(std::span<const uint8_t> data, const std::string& peerIP,
                           uint16_t peerPort, const TIdSocketHandle& binding)>;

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

    // Main thread, while active: ip:port as SendBuffer reads it, answered from the last
    // call's result while ip and port stay the same, so a forwarder may ask per datagram.
    // An address it cannot use gives Length 0 instead of an exception.
    const TIdUDPDestination& Destination(const std::string& ip, uint16_t port);
    // From inside OnUDPRead only, with data within the datagram handed to it: sends data
    // to `to` after the batch's last datagram has been handled, in order with the batch's
    // other forwarded datagrams, in one sendmmsg. A datagram the kernel refuses is dropped
    // as a failed send; the others still go.
    void Forward(const TIdUDPDestination& to, std::span<const uint8_t> data);

    // Main thread: hands the forwarded messages to the kernel as ::sendmmsg does (empty:
    // ::sendmmsg itself), so a test can play a kernel or a path that refuses what loopback
    // takes.
    std::function<int(int fd, mmsghdr* messages, unsigned count, int flags)> SendMessages;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
