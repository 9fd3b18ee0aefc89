#pragma once
// Outbound TCP connections and the one-shot listener.
//
// Threads: used by the one thread that owns them (a connection thread); Disconnect() of
// the connection they yield is safe from any thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "net/Connection.h"
#include "net/TCPServer.h"

class TTaurusTLSClientSettings;

class TIdTCPClient {
public:
    std::string Host;  // an address, or a name the system resolves
    uint16_t Port = 0;
    TIdIPVersion IPVersion = TIdIPVersion::Id_IPv4;
    int ConnectTimeout = -1;  // milliseconds; 0 or less: none of its own
    // When set, the connection speaks TLS as the client; the handshake is part of
    // Connect. Not owned.
    const TTaurusTLSClientSettings* TLS = nullptr;
    // When set, a Disconnect of this connection (a server stopping, from any thread) ends
    // a pending connect with EIdConnClosedGracefully. Not owned.
    const TIdTCPConnection* CancelWith = nullptr;
    // With CancelWith set: its peer closing (a FIN) ends a pending connect the same way, for
    // a caller that has nothing left to do for a peer that has gone.
    bool CancelOnPeerClose = false;

    // Raises the system's error (EIdSocketError, EIdResolveError, EIdConnectTimeout,
    // ETaurusTLSError). TCP_NODELAY is set on the socket.
    std::unique_ptr<TIdTCPConnection> Connect() const;
};

class TIdSimpleServer {
public:
    TIdSimpleServer() = default;
    ~TIdSimpleServer();

    // Listens on every local address of the family (IPv6: dual-stack), on a port the
    // system chooses.
    // Raises EIdCouldNotBindSocket / EIdSocketError.
    void BeginListen(TIdIPVersion family);
    // The bound address ("0.0.0.0" or "::") and port.
    const TIdSocketHandle& Binding() const { return binding_; }
    // Accepts exactly one peer within timeoutMs (negative: no limit) and stops listening;
    // raises EIdAcceptTimeout when none comes, EIdConnClosedGracefully after Abort or a
    // Disconnect of CancelWith. Then Connection() is the peer.
    void Listen(int timeoutMs);
    // When set, a Disconnect of this connection (a server stopping) ends a waiting
    // Listen. Not owned.
    const TIdTCPConnection* CancelWith = nullptr;
    // With CancelWith set: its peer closing (a FIN) ends a waiting Listen the same way.
    bool CancelOnPeerClose = false;
    TIdTCPConnection& Connection() { return *connection_; }
    std::unique_ptr<TIdTCPConnection> TakeConnection() {
        std::lock_guard lock(mutex_);
        return std::move(connection_);
    }
    // Safe from any thread: ends a waiting Listen and the peer connection.
    void Abort();

private:
    void closeListener();

    TIdSocketHandle binding_;
    std::mutex mutex_;  // guards the three below against Abort from another thread
    int listenFd_ = -1;
    bool aborted_ = false;
    std::unique_ptr<TIdTCPConnection> connection_;
};
