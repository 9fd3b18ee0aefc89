#pragma once
// The one-shot listener: accepts exactly one peer, which it then is the connection to.
//
// Threads: used by the one thread that owns it (a connection thread); Abort() is safe from
// any thread.

#include <memory>
#include <mutex>

#include "net/Connection.h"
#include "net/SocketHandle.h"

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
