#pragma once
// Outbound TCP connections.
//
// Threads: used by the one thread that owns them (a connection thread); Disconnect() of
// the connection they yield is safe from any thread.

#include <cstdint>
#include <memory>
#include <string>

#include "net/Connection.h"
#include "net/NameLookup.h"
#include "net/SocketHandle.h"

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
    // a pending name lookup, connect or TLS handshake with EIdConnClosedGracefully. Not
    // owned.
    const TIdTCPConnection* CancelWith = nullptr;
    // With CancelWith set: its peer closing (a FIN) ends a pending connect the same way, for
    // a caller that has nothing left to do for a peer that has gone.
    bool CancelOnPeerClose = false;
    // When set, an address that reaches this listening binding is not connected to, and
    // Connect raises EIdConnectToSelf when no other address is left: a forwarder given its
    // own address would forward each connection to itself again, without end. Not owned.
    const TIdSocketHandle* NotTo = nullptr;

    // Raises the system's error (EIdSocketError, EIdResolveError, EIdConnectTimeout,
    // ETaurusTLSError, EIdConnectToSelf). TCP_NODELAY is set on the socket.
    std::unique_ptr<TIdTCPConnection> Connect() const;
};
