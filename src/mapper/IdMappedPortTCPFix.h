#pragma once
// The TCP forwarding server: every accepted client is connected to one fixed remote host
// and port, optionally over TLS, and bytes move both ways until either side closes.
//
// Threads: the owner configures, activates and deactivates the server on the main thread;
// its properties do not change while it is active. Each forwarded connection runs its
// connect, relay passes, disconnect and every event but OnContextCreated on its own
// thread, which alone touches the context's outbound connection.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "net/Connection.h"
#include "net/Relay.h"
#include "net/TCPServer.h"

class TIdMappedPortTCP;

// One forwarded client: the accepted (local) connection and its outbound connection.
class TIdMappedPortContext : public TIdServerContext {
public:
    TIdMappedPortContext(TIdMappedPortTCP& server, std::unique_ptr<TIdTCPConnection> connection);
    ~TIdMappedPortContext() override;

    // Null until OutboundConnect has connected.
    TIdTCPConnection* OutboundClient() { return FOutboundClient.get(); }
    TIdMappedPortTCP& Server() { return FServer; }

    // Milliseconds; -1: the system's own connect time-out.
    int ConnectTimeOut = -1;

    // Connects to the remote host, fires OnConnect before and OnOutboundConnect after,
    // and forwards whatever is already waiting. On failure the error is reported once
    // here, the local connection closed, and the error raised again. A remote address
    // that is the server's own listening address is never connected to (EIdConnectToSelf,
    // not reported here).
    void OutboundConnect();
    // One relay pass (net/Relay.h): waits (when DoRead is set) until either side is
    // readable or can take what it is owed, forwards everything buffered on each side as
    // far as the receiving socket takes it, passes the end of a side's stream on as a
    // half-close, then raises the closed-connection error once the relay is over.
    void CheckForData(bool DoRead);

private:
    std::unique_ptr<TIdTCPConnection> FOutboundClient;
    // Ends the outbound connection with the local one (a stop, a drop); goes before it.
    std::optional<Link> outboundLink_;
    // The local and the outbound connection, waited on together; made with the outbound
    // connection.
    std::optional<Relay> relay_;
    TIdIPVersion outboundFamily_;  // IPv6 when MappedHost is an IPv6 address text
    TIdMappedPortTCP& FServer;

    friend class TIdMappedPortTCP;
};

class TIdMappedPortTCP : public TIdCustomTCPServer {
public:
    TIdMappedPortTCP() = default;
    ~TIdMappedPortTCP() override;

    // An IPv4 or IPv6 address text, or a name resolved over IPv4.
    std::string MappedHost;
    uint16_t MappedPort = 0;
    // Most bytes each relay pass reads from and writes to the outbound connection, per
    // direction; 0 or less: everything buffered. The sockets' kernel buffers are left to
    // the system.
    int32_t BufferSize = 0;
    // 0 or less: plain; 1..4: TLS with at least TLS 1.0, 1.1, 1.2, 1.3; above 4: at least
    // TLS 1.2.
    int32_t TLSVersion = 0;
    // Client certificate and key (PEM) offered in the TLS handshake, each when not empty.
    std::string CertFile;
    std::string KeyFile;

    TIdServerThreadEvent OnBeforeConnect;       // first on the connection's thread
    TIdServerThreadEvent OnOutboundConnect;     // once the outbound connection is up
    TIdServerThreadEvent OnOutboundDisconnect;  // the relay found the remote side closed
    // Each write of a connection's relay, on that connection's thread.
    RelayMoved OnRelayMoved;

protected:
    std::unique_ptr<TIdServerContext> CreateContext(
        std::unique_ptr<TIdTCPConnection> connection) override;
    void DoConnect(TIdServerContext& context) override;
    bool DoExecute(TIdServerContext& context) override;
    void DoDisconnect(TIdServerContext& context) override;

    void DoBeforeConnect(TIdMappedPortContext& context);
    void DoLocalClientConnect(TIdMappedPortContext& context);
    void DoOutboundClientConnect(TIdMappedPortContext& context);
    // Fires OnOutboundDisconnect, then closes the local connection.
    void DoOutboundDisconnect(TIdMappedPortContext& context);

private:
    friend class TIdMappedPortContext;
};
