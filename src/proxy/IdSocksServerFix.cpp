/*
 * Serves SOCKS 4, 4a and 5 clients. DoExecute reads the version byte, and the matching handler
 * negotiates authentication and parses the target into a command, host and port. The handler also
 * sets the context's IPVersion, which later picks the family of the outbound connect or listener
 * and the address type of v5 replies. CONNECT then dials the target, while BIND listens for one
 * peer. Both send grant replies and hand the two connections to the relay until it ends. Hooks on
 * the server can refuse a login, a target or a bound peer. Refusals answer in the client's
 * protocol, disconnect and throw.
 */
#include "proxy/IdSocksServerFix.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "net/Relay.h"
#include "net/SimpleServer.h"
#include "net/Sockets.h"
#include "net/TCPClient.h"
#include "platform/Text.h"

namespace {

// Request command codes. Any other value reaches the default branch of DoExecute's switch and is
// refused there.
constexpr uint8_t kCommandConnect = 1;
constexpr uint8_t kCommandBind = 2;

// Address types of a v5 request. Any other value is answered with kV5AtypNotSupported.
constexpr uint8_t kAtypIPv4 = 1;
constexpr uint8_t kAtypDomain = 3;
constexpr uint8_t kAtypIPv6 = 4;

// Status byte of the 8-byte v4 reply. Every v4 refusal except a refused user id uses 91.
constexpr uint8_t kV4Granted = 90;
constexpr uint8_t kV4Rejected = 91;
constexpr uint8_t kV4UserIdRefused = 93;

// Method selection values. 0xFF tells the client that none of the methods it offered is taken.
constexpr uint8_t kMethodNoAuth = 0x00;
constexpr uint8_t kMethodUserPass = 0x02;
constexpr uint8_t kMethodNoneAcceptable = 0xFF;

// Status byte of the user/password sub-negotiation reply.
constexpr uint8_t kAuthSuccess = 0;
constexpr uint8_t kAuthFailure = 1;

// Status byte of a v5 reply. Refusals pass these to refuse even for v4 clients, whose reply then
// ignores them.
constexpr uint8_t kV5Succeeded = 0;
constexpr uint8_t kV5GeneralFailure = 1;
constexpr uint8_t kV5NotAllowed = 2;
constexpr uint8_t kV5HostUnreachable = 4;
constexpr uint8_t kV5CommandNotSupported = 7;
constexpr uint8_t kV5AtypNotSupported = 8;

// The host's address in network order when it is an address of the family, else zeros.
// Answers the number of bytes filled: 16 for IPv6, 4 otherwise.
size_t AddressToBytes(const std::string& host, TIdIPVersion family, uint8_t* out) {
    // Used for v4 replies and IPv4 contexts. Non-IPv4 text, such as an IPv6 address or a name,
    // yields four zero bytes.
    if (family != TIdIPVersion::Id_IPv6) {
        if (inet_pton(AF_INET, host.c_str(), out) != 1) std::memset(out, 0, 4);
        return 4;
    }
    if (inet_pton(AF_INET6, host.c_str(), out) == 1) return 16;
    // An IPv6 socket's IPv4-mapped address is reported as plain IPv4 text; in an IPv6
    // reply it is the mapped address again.
    uint8_t v4[4];
    if (inet_pton(AF_INET, host.c_str(), v4) == 1)
        netdetail::mapIPv4(v4, out);
    else
        std::memset(out, 0, 16);
    return 16;
}

// Big-endian port: the bytes 0x1F 0x90 give 8080.
uint16_t portAt(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

std::string ipv4Text(const uint8_t* p) {
    return std::to_string(p[0]) + '.' + std::to_string(p[1]) + '.' + std::to_string(p[2]) + '.' +
           std::to_string(p[3]);
}

// The buffer fits the longest textual form, and sixteen loopback bytes give "::1".
std::string ipv6Text(const uint8_t* p) {
    char text[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, p, text, sizeof text);
    return text;
}

// Replies are protocol overhead, not relayed data, so they go straight to the transport
// and never reach the connection's work event.
void writeReply(TIdTCPConnection& connection, std::span<const uint8_t> block) {
    // Send may take fewer bytes than offered, so the loop resends the rest until the whole block
    // is out.
    auto& io = connection.IOHandler();
    for (size_t sent = 0; sent < block.size();)
        sent += io.Send(block.data() + sent, block.size() - sent);
}

// A field ended by a zero byte (the zero consumed), as 7-bit text, at most the line limit.
// Byte by byte through the blocking read, which waits out input that holds nothing to
// hand out yet (part of a TLS record) and raises only at the end of the stream.
std::string readZeroTerminated(TIdTCPConnection& connection) {
    std::string text;
    // length counts the bytes kept so far. A field of exactly MaxLineLength bytes plus its zero is
    // accepted, and one more nonzero byte raises.
    for (size_t length = 0;; ++length) {
        const uint8_t c = connection.ReadByte();
        if (c == 0) return text;
        if (length == TIdTCPConnection::MaxLineLength) throw EIdReadLineMaxLineLengthExceeded();
        appendSevenBit(text, &c, 1);
    }
}

// Answers the refusal in the client's protocol and ends the client's connection.
void refuse(TIdSocksServerContext& context, uint8_t v5Status) {
    // Only 4 or 5 get here, because DoExecute turns away other versions first.
    if (context.SocksVersion == 4)
        context.SendV4Response(kV4Rejected);
    else
        context.SendV5Response(v5Status);
    context.Connection().Disconnect();
}

// The refusal after a failed step: when the client is already gone the reply cannot be
// written, and the step's own error, not the write's, is the one worth reporting.
void refuseAfter(TIdSocksServerContext& context, uint8_t v5Status) {
    try {
        refuse(context, v5Status);
    } catch (const EIdException&) {
        // Ends the connection even when writing the reply raised, before the caller rethrows the
        // step's error.
        context.Connection().Disconnect();
    }
}

void grant(TIdSocksServerContext& context, const std::string& host, uint16_t port) {
    // A v4 grant carries only IPv4, so an IPv6 local address is reported as zeros.
    if (context.SocksVersion == 4)
        context.SendV4Response(kV4Granted, host, port);
    else
        context.SendV5Response(kV5Succeeded, host, port);
}

}  // namespace

// ---- replies ----

void TIdSocksServerContext::SendV4Response(uint8_t status, const std::string& host, uint16_t port) {
    // Layout is VN 0, CD status, DSTPORT big-endian, then DSTIP. Elements not listed start as
    // zero.
    std::array<uint8_t, 8> reply{0x00, status, static_cast<uint8_t>(port >> 8),
                                 static_cast<uint8_t>(port)};
    AddressToBytes(host, TIdIPVersion::Id_IPv4, reply.data() + 4);
    writeReply(Connection(), reply);
}

void TIdSocksServerContext::SendV5MethodResponse(uint8_t method) {
    const std::array<uint8_t, 2> reply{0x05, method};
    writeReply(Connection(), reply);
}

void TIdSocksServerContext::SendV5AuthResponse(uint8_t status) {
    const std::array<uint8_t, 2> reply{0x01, status};
    writeReply(Connection(), reply);
}

void TIdSocksServerContext::SendV5Response(uint8_t status, const std::string& host, uint16_t port) {
    // 22 bytes is the largest reply: a 4-byte header, 16 address bytes and 2 port bytes. The
    // address type follows context.IPVersion, not the host text.
    std::array<uint8_t, 22> reply{0x05, status, 0x00,
                                  IPVersion == TIdIPVersion::Id_IPv6 ? kAtypIPv6 : kAtypIPv4};
    // An IPv4 reply is 4 + 4 bytes plus the port, 10 in all. An IPv6 reply fills all 22.
    size_t size = 4 + AddressToBytes(host, IPVersion, reply.data() + 4);
    reply[size++] = static_cast<uint8_t>(port >> 8);
    reply[size++] = static_cast<uint8_t>(port);
    writeReply(Connection(), std::span(reply.data(), size));
}

// ---- negotiation ----

TIdCustomSocksServer::~TIdCustomSocksServer() { SetActive(false); }

int32_t TIdCustomSocksServer::ChunkSize() const {
    // A BufferSize below cMinBufSize gives cMinBufSize, and one above cMaxBufSize gives
    // cMaxBufSize.
    return std::clamp(BufferSize, cMinBufSize, cMaxBufSize);
}

std::unique_ptr<TIdServerContext> TIdCustomSocksServer::CreateContext(
    std::unique_ptr<TIdTCPConnection> connection) {
    return std::make_unique<TIdSocksServerContext>(*this, std::move(connection));
}

bool TIdCustomSocksServer::DoExecute(TIdServerContext& serverContext) {
    auto& context = static_cast<TIdSocksServerContext&>(serverContext);
    auto& connection = context.Connection();

    // Stored so that refuse and grant answer later in the same protocol.
    context.SocksVersion = connection.ReadByte();
    const uint8_t version = context.SocksVersion;
    // A v4 client gets 91 and a v5 client gets "no acceptable method". Any other first byte gets
    // no reply, only the disconnect.
    if (!((version == 4 && AllowSocks4) || (version == 5 && AllowSocks5))) {
        if (version == 4)
            context.SendV4Response(kV4Rejected);
        else if (version == 5)
            context.SendV5MethodResponse(kMethodNoneAcceptable);
        connection.Disconnect();
        throw EIdSocksSvrWrongSocksVer();
    }

    uint8_t command = 0;
    std::string host;
    uint16_t port = 0;
    if (version == 4)
        HandleConnectV4(context, command, host, port);
    else
        HandleConnectV5(context, command, host, port);

    // Each handler either fills command, host and port or throws, so the switch sees a parsed
    // request. It returns only after the relay ended.
    switch (command) {
        case kCommandConnect:
            CommandConnect(context, host, port);
            break;
        case kCommandBind:
            CommandBind(context, host, port);
            break;
        default:
            refuse(context, kV5CommandNotSupported);
            throw EIdSocksSvrWrongSocksCmd();
    }
    return true;
}

void TIdCustomSocksServer::HandleConnectV4(TIdSocksServerContext& context, uint8_t& command,
                                           std::string& host, uint16_t& port) {
    auto& connection = context.Connection();
    uint8_t request[7];  // CD, DSTPORT, DSTIP
    connection.ReadBytes(request, sizeof request);
    command = request[0];
    port = portAt(request + 1);
    host = ipv4Text(request + 3);

    // In 4a the user id comes before the name, so it is read first.
    std::string userId = readZeroTerminated(connection);
    const uint8_t* ip = request + 3;
    // 0.0.0.x with x nonzero is the 4a marker. The name replaces the placeholder address and is
    // resolved by the outbound connect.
    if (ip[0] == 0 && ip[1] == 0 && ip[2] == 0 && ip[3] != 0) {  // 4a: a name follows
        host = readZeroTerminated(connection);
        context.IPVersion = context.Binding().IPVersion;  // the family the client came in on
    } else {
        context.IPVersion = TIdIPVersion::Id_IPv4;
    }

    // v4 carries no password. Clearing it keeps a value from an earlier request away from the
    // hook.
    context.Password.clear();
    if (NeedsAuthentication) {
        // The v4 user id stands in as the username for DoAuthenticate, and a refusal answers 93.
        context.Username = std::move(userId);
        if (!DoAuthenticate(context)) {
            context.SendV4Response(kV4UserIdRefused);
            connection.Disconnect();
            throw EIdSocksSvrInvalidLogin();
        }
    } else {
        context.Username.clear();
    }
}

void TIdCustomSocksServer::HandleConnectV5(TIdSocksServerContext& context, uint8_t& command,
                                           std::string& host, uint16_t& port) {
    auto& connection = context.Connection();
    // A one-byte count is at most 255, so any methodCount fits the array.
    uint8_t methods[255];
    const uint8_t methodCount = connection.ReadByte();
    connection.ReadBytes(methods, methodCount);

    if (NeedsAuthentication) {
        // With authentication needed, the client must have offered user/password. Without it,
        // method 0 is chosen whatever the client offered.
        if (std::find(methods, methods + methodCount, kMethodUserPass) == methods + methodCount) {
            context.SendV5MethodResponse(kMethodNoneAcceptable);
            connection.Disconnect();
            throw EIdSocksSvrNotSupported();
        }
        context.SendV5MethodResponse(kMethodUserPass);
        connection.ReadByte();  // sub-negotiation version: any value is taken as 1
        // Name and password each follow a length byte, so each is 0 to 255 bytes.
        context.Username = connection.ReadString(connection.ReadByte());
        context.Password = connection.ReadString(connection.ReadByte());
        if (!DoAuthenticate(context)) {
            context.SendV5AuthResponse(kAuthFailure);
            connection.Disconnect();
            throw EIdSocksSvrInvalidLogin();
        }
        context.SendV5AuthResponse(kAuthSuccess);
    } else {
        context.Username.clear();
        context.Password.clear();
        context.SendV5MethodResponse(kMethodNoAuth);
    }

    // VER and RSV are read but their values are not looked at.
    uint8_t request[4];  // VER, CMD, RSV, ATYP
    connection.ReadBytes(request, sizeof request);
    command = request[1];
    // 18 bytes holds the largest fixed address: 16 for IPv6 plus the 2-byte port.
    uint8_t address[18];
    switch (request[3]) {
        case kAtypIPv4:
            connection.ReadBytes(address, 6);
            host = ipv4Text(address);
            port = portAt(address + 4);
            context.IPVersion = TIdIPVersion::Id_IPv4;
            break;
        case kAtypDomain:
            // A length byte, then the name, then the 2-byte port.
            host = connection.ReadString(connection.ReadByte());
            connection.ReadBytes(address, 2);
            port = portAt(address);
            context.IPVersion = context.Binding().IPVersion;  // the family the client came in on
            break;
        case kAtypIPv6:
            connection.ReadBytes(address, 18);
            host = ipv6Text(address);
            port = portAt(address + 16);
            context.IPVersion = TIdIPVersion::Id_IPv6;
            break;
        default:
            context.SendV5Response(kV5AtypNotSupported);
            connection.Disconnect();
            throw EIdSocksSvrSocks5WrongATYP();
    }
}

// ---- hooks ----

bool TIdCustomSocksServer::DoAuthenticate(TIdSocksServerContext& context) {
    // With no handler the answer is false, so NeedsAuthentication without OnAuthenticate refuses
    // every login. A handler starts from true and may clear it.
    bool authenticated = static_cast<bool>(OnAuthenticate);
    if (OnAuthenticate) OnAuthenticate(context, authenticated);
    return authenticated;
}

bool TIdCustomSocksServer::DoBeforeSocksConnect(TIdSocksServerContext& context, std::string& host,
                                                uint16_t& port) {
    // The before-connect and before-bind hooks allow by default. They may rewrite host and port by
    // reference, and the command uses the rewritten values.
    bool allowed = true;
    if (OnBeforeSocksConnect) OnBeforeSocksConnect(context, host, port, allowed);
    return allowed;
}

bool TIdCustomSocksServer::DoBeforeSocksBind(TIdSocksServerContext& context, std::string& host,
                                             uint16_t& port) {
    bool allowed = true;
    if (OnBeforeSocksBind) OnBeforeSocksBind(context, host, port, allowed);
    return allowed;
}

bool TIdCustomSocksServer::DoVerifyBoundPeer(TIdSocksServerContext& context,
                                             const std::string& expected,
                                             const std::string& actual) {
    // expected is the host from the BIND request, and actual is the accepted peer's IP. Any peer
    // passes when no handler is set.
    bool allowed = true;
    if (OnVerifyBoundPeer) OnVerifyBoundPeer(context, expected, actual, allowed);
    return allowed;
}

// ---- commands ----

TIdSocksServer::~TIdSocksServer() { SetActive(false); }

void TIdSocksServer::CommandConnect(TIdSocksServerContext& context, const std::string& aHost,
                                    uint16_t aPort) {
    // Copies, so the hook can rewrite the target without touching the caller's strings.
    std::string host = aHost;
    uint16_t port = aPort;
    const int32_t chunk = ChunkSize();
    auto& client = context.Connection();

    if (!DoBeforeSocksConnect(context, host, port)) {
        refuse(context, kV5NotAllowed);
        throw EIdSocksSvrAccessDenied();
    }

    std::unique_ptr<TIdTCPConnection> outbound;
    try {
        TIdTCPClient tcp;
        tcp.Host = host;
        tcp.Port = port;
        tcp.IPVersion = context.IPVersion;
        tcp.ConnectTimeout = ConnectTimeout;
        // A server stop ends the connect, and so does the client closing: the thread and
        // its sockets would otherwise wait out the time-out for nobody.
        tcp.CancelWith = &client;
        tcp.CancelOnPeerClose = true;
        outbound = tcp.Connect();
    } catch (...) {
        refuseAfter(context, kV5HostUnreachable);
        throw;
    }

    // The link is held until the command returns, so it spans the grant and the whole relay.
    const TIdServerContext::Link link(context, *outbound);
    // The reply's bound address is the outbound connection's local address and port.
    grant(context, outbound->LocalIP(), outbound->LocalPort());
    // Returns when the relay ends, after which both sides are closed.
    RelayConnections(client, *outbound, chunk, OnRelayMoved);
    outbound->Close();
    client.Close();
}

void TIdSocksServer::CommandBind(TIdSocksServerContext& context, const std::string& aHost,
                                 uint16_t aPort) {
    std::string host = aHost;
    uint16_t port = aPort;
    const int32_t chunk = ChunkSize();
    auto& client = context.Connection();

    if (!DoBeforeSocksBind(context, host, port)) {
        refuse(context, kV5NotAllowed);
        throw EIdSocksSvrAccessDenied();
    }
    // The peer check would read the name only up to a NUL: refused as CONNECT refuses it.
    try {
        checkHostName(host);
    } catch (...) {
        refuseAfter(context, kV5HostUnreachable);
        throw;
    }

    TIdSimpleServer listener;
    try {
        // Listens on the family chosen while parsing the request. The port it gets is reported in
        // the first grant.
        listener.BeginListen(context.IPVersion);
    } catch (...) {
        refuseAfter(context, kV5GeneralFailure);
        throw;
    }
    // First of BIND's two replies: the address the client passes on to the expected peer.
    grant(context, listener.Binding().IP, listener.Binding().Port);

    listener.CancelWith = &client;  // a server stop or the client closing ends the wait
    listener.CancelOnPeerClose = true;
    try {
        // Waits at most AcceptTimeout for one peer. A time-out, cancel or error is refused as a
        // general failure.
        listener.Listen(AcceptTimeout);
    } catch (...) {
        refuseAfter(context, kV5GeneralFailure);
        throw;
    }
    auto& peer = listener.Connection();
    const TIdServerContext::Link link(context, peer);
    if (!DoVerifyBoundPeer(context, host, peer.PeerIP())) {
        // The peer is dropped before the client's refusal, so no data reaches it.
        peer.Disconnect();
        refuse(context, kV5GeneralFailure);
        throw EIdSocksSvrPeerMismatch();
    }

    // Second reply: the address of the peer that actually connected.
    grant(context, peer.PeerIP(), peer.PeerPort());
    RelayConnections(client, peer, chunk, OnRelayMoved);
    peer.Close();
    client.Close();
}

// ---- relay ----

void RelayConnections(TIdTCPConnection& client, TIdTCPConnection& other, int32_t chunk,
                      const RelayMoved& onMoved) {
    // ChunkSize clamps chunk into the buffer range, so the cast receives a value from that range.
    Relay(client, other, {.Chunk = static_cast<size_t>(chunk), .OnMoved = onMoved}).Run();
}
