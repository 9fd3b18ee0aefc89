#pragma once
// Outbound TCP connections and the one-shot listener.
//
// Threads: used by the one thread that owns them (a connection thread); Disconnect() of
// the connection they yield is safe from any thread.

#include <cstdint>
#include <memory>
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

    // Raises the system's error (EIdSocketError, EIdResolveError, EIdConnectTimeout,
    // ETaurusTLSError). TCP_NODELAY is set on the socket.
    std::unique_ptr<TIdTCPConnection> Connect() const;
};

class TIdSimpleServer {
public:
    TIdSimpleServer() = default;
    ~TIdSimpleServer();

    // Listens on every local address of the family, on a port the system chooses.
    // Raises EIdCouldNotBindSocket / EIdSocketError.
    void BeginListen(TIdIPVersion family);
    // The bound address ("0.0.0.0" or "::") and port.
    const TIdSocketHandle& Binding() const { return binding_; }
    // Accepts exactly one peer within timeoutMs and stops listening; raises
    // EIdAcceptTimeout when none comes. Then Connection() is the peer.
    void Listen(int timeoutMs);
    TIdTCPConnection& Connection() { return *connection_; }
    std::unique_ptr<TIdTCPConnection> TakeConnection() { return std::move(connection_); }
    // Safe from any thread: ends a waiting Listen and the peer connection.
    void Abort();

private:
    TIdSocketHandle binding_;
    std::atomic<int> listenFd_{-1};
    std::unique_ptr<TIdTCPConnection> connection_;
};
