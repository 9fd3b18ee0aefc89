#pragma once
// The SOCKS 4, 4a and 5 server: negotiation, CONNECT, BIND and the relay.
//
// Threads: the owner (a proxy server item, on the main thread) sets the properties and
// handlers while the server is inactive. Every accepted client is then served on its own
// connection thread, which runs the negotiation, the hooks, the command and the relay;
// the server keeps no shared mutable state, so handlers must only be safe against the
// same handler running for other connections at once.

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "net/Connection.h"
#include "net/Errors.h"
#include "net/Relay.h"
#include "net/TCPServer.h"

// Bounds of the relay chunk.
inline constexpr int32_t cMinBufSize = 4096;
inline constexpr int32_t cMaxBufSize = 4194304;

QV_DECLARE_EXCEPTION(EIdSocksSvrException, EIdException);

QV_DECLARE_FIXED_EXCEPTION(EIdSocksSvrWrongSocksVer, EIdSocksSvrException, "Wrong SOCKS-version");
QV_DECLARE_FIXED_EXCEPTION(EIdSocksSvrWrongSocksCmd, EIdSocksSvrException, "Wrong SOCKS-Command");
QV_DECLARE_FIXED_EXCEPTION(EIdSocksSvrNotSupported, EIdSocksSvrException, "Not supported");
QV_DECLARE_FIXED_EXCEPTION(EIdSocksSvrInvalidLogin, EIdSocksSvrException, "Invalid Login");
QV_DECLARE_FIXED_EXCEPTION(EIdSocksSvrSocks5WrongATYP, EIdSocksSvrException, "Wrong SOCKS5-ATYP");
QV_DECLARE_FIXED_EXCEPTION(EIdSocksSvrAccessDenied, EIdSocksSvrException, "Access Denied");
QV_DECLARE_FIXED_EXCEPTION(EIdSocksSvrPeerMismatch, EIdSocksSvrException, "Peer IP mismatch");

// One client's SOCKS state; lives as long as its connection.
class TIdSocksServerContext : public TIdServerContext {
public:
    using TIdServerContext::TIdServerContext;

    // Family of the address in SOCKS 5 replies, of the outbound connection and of the
    // BIND listener.
    TIdIPVersion IPVersion = TIdIPVersion::Id_IPv4;
    std::string Username;      // SOCKS 5 user name, or the SOCKS 4 user id
    std::string Password;      // SOCKS 5 only
    uint8_t SocksVersion = 0;  // the client's first byte

    // Each reply is one block in one write. Replies are not relayed data, so they never
    // reach the connection's work event.
    void SendV4Response(uint8_t status, const std::string& host = "", uint16_t port = 0);
    void SendV5MethodResponse(uint8_t method);
    void SendV5AuthResponse(uint8_t status);
    void SendV5Response(uint8_t status, const std::string& host = "", uint16_t port = 0);
};

class TIdCustomSocksServer : public TIdCustomTCPServer {
public:
    using TIdOnAuthenticate =
        std::function<void(TIdSocksServerContext& context, bool& authenticated)>;
    using TIdOnBeforeEvent = std::function<void(TIdSocksServerContext& context, std::string& host,
                                                uint16_t& port, bool& allowed)>;
    using TIdOnVerifyEvent =
        std::function<void(TIdSocksServerContext& context, const std::string& host,
                           const std::string& peer, bool& allowed)>;

    static constexpr uint16_t DefaultPort = 1080;
    static constexpr int kConnectTimeout = 120000;
    static constexpr int kAcceptTimeout = 120000;

    TIdCustomSocksServer() = default;
    ~TIdCustomSocksServer() override;

    // Configuration, while inactive.
    bool NeedsAuthentication = false;
    bool AllowSocks4 = true;
    bool AllowSocks5 = true;
    int32_t BufferSize = cMinBufSize;  // relay chunk, clamped to cMinBufSize..cMaxBufSize
    // Milliseconds for the CONNECT outbound connection and the BIND peer; tests lower them.
    int ConnectTimeout = kConnectTimeout;
    int AcceptTimeout = kAcceptTimeout;

    TIdOnAuthenticate OnAuthenticate;
    TIdOnBeforeEvent OnBeforeSocksConnect;
    TIdOnBeforeEvent OnBeforeSocksBind;
    TIdOnVerifyEvent OnVerifyBoundPeer;

    // The relay chunk: BufferSize within cMinBufSize..cMaxBufSize.
    int32_t ChunkSize() const;

protected:
    std::unique_ptr<TIdServerContext> CreateContext(
        std::unique_ptr<TIdTCPConnection> connection) override;
    // Serves the one request of a connection; always answers true, so the next call
    // finds the connection closed and ends it.
    bool DoExecute(TIdServerContext& context) override;

    virtual void CommandConnect(TIdSocksServerContext& context, const std::string& host,
                                uint16_t port) = 0;
    virtual void CommandBind(TIdSocksServerContext& context, const std::string& host,
                             uint16_t port) = 0;
    // Without an OnAuthenticate handler every login is refused.
    virtual bool DoAuthenticate(TIdSocksServerContext& context);
    virtual bool DoBeforeSocksConnect(TIdSocksServerContext& context, std::string& host,
                                      uint16_t& port);
    virtual bool DoBeforeSocksBind(TIdSocksServerContext& context, std::string& host,
                                   uint16_t& port);
    virtual bool DoVerifyBoundPeer(TIdSocksServerContext& context, const std::string& expected,
                                   const std::string& actual);
    virtual void HandleConnectV4(TIdSocksServerContext& context, uint8_t& command,
                                 std::string& host, uint16_t& port);
    virtual void HandleConnectV5(TIdSocksServerContext& context, uint8_t& command,
                                 std::string& host, uint16_t& port);
};

class TIdSocksServer : public TIdCustomSocksServer {
public:
    TIdSocksServer() = default;
    // Stops first, so no connection thread runs a command of a half-destroyed server.
    ~TIdSocksServer() override;

    // Each write of a CONNECT's or BIND's relay, on the connection's thread.
    RelayMoved OnRelayMoved;

protected:
    void CommandConnect(TIdSocksServerContext& context, const std::string& host,
                        uint16_t port) override;
    void CommandBind(TIdSocksServerContext& context, const std::string& host,
                     uint16_t port) override;
};

// Moves bytes both ways until both streams have ended (the end of one is passed on to
// the other side as a half-close) or a side is disconnected or gone: at most one chunk
// per direction per pass, client to other first (net/Relay.h). Each write is reported to
// onMoved.
void RelayConnections(TIdTCPConnection& client, TIdTCPConnection& other, int32_t chunk,
                      const RelayMoved& onMoved);
