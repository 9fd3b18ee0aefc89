/*
 * Runs one proxy item. It builds an HTTP proxy and a SOCKS server up front and activates only the
 * one IsHTTP picks at start, with its bindings, limits and, if set up, a TLS handler. Each
 * server's callbacks are lambdas into the item's handlers, which hand access, login, traffic and
 * failure events to shared_ for counting and logging. On the accepting thread each client first
 * meets the access check and, when TLS is on, a peek at its first bytes that may switch its
 * handler from pass-through to a handshake. HTTP logins are checked against User and Pass through
 * the Basic header, SOCKS 5 logins through the name and password the client negotiated, and a
 * SOCKS BIND's peer against the requested host by address or by name lookup.
 */
#include "proxy/ProxyServer.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>

#include "access/AccessRestriction.h"
#include "core/Address.h"
#include "core/Certificate.h"
#include "core/Log.h"
#include "net/NameLookup.h"
#include "net/Sockets.h"
#include "net/TLS.h"
#include "platform/Text.h"
#include "proxy/IdHTTPProxyServerFix.h"
#include "proxy/IdSocksServerFix.h"

static_assert(sizeof(TTimeVal) == sizeof(timeval), "TTimeVal is handed to setsockopt as a timeval");

namespace {

// Sent as the whole refusal; the connection is closed right after it.
constexpr std::string_view kProxyAuthRequired = "HTTP/1.0 407 Proxy Authentication Required";
// Stands in the log for any credentials, whatever their length.
constexpr std::string_view kPasswordMask = "********";
// A client chooses the scheme word of its login header; a longer one is cut in the log.
constexpr size_t kMaxLoggedScheme = 64;

// Whether the client's first two bytes, waited for at most half a second, open a TLS
// handshake record. The bytes stay in the socket for the protocol exchange.
bool startsWithTLSHandshake(int fd) {
    // A client that sends nothing holds this accepting thread up to half a second before it is
    // treated as plain.
    const TTimeVal wait{0, 500000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    uint8_t first[2];
    ssize_t n;
    do {
        // MSG_PEEK leaves the bytes queued for the protocol, MSG_WAITALL waits for both until the
        // time-out, and an interruption by a signal retries.
        n = ::recv(fd, first, sizeof first, MSG_PEEK | MSG_WAITALL);
    } while (n < 0 && errno == EINTR);
    // A zero time-out means none, so later reads on the connection block as usual.
    const TTimeVal none{0, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
    // Fewer than two bytes (time-out, close or error) count as plain.
    return n == 2 && first[0] == 0x16 && first[1] == 0x03;
}

// Standard Base64 on one line.
std::string base64(std::string_view text) {
    // Four characters for each started three bytes, plus one for the NUL that EVP_EncodeBlock
    // writes: 3 input bytes give 5, and 4 give 9.
    std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    // Drops the NUL, since n counts the encoded characters without it.
    out.resize(static_cast<size_t>(n));
    return out;
}

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
    // substr clamps to the text's length, so a text shorter than the prefix raises no out-of-range
    // error.
    return sameText(text.substr(0, prefix.size()), prefix);
}

// The header's value as a log may show it: the scheme word and a mask for the rest.
std::string maskedCredentials(std::string_view value) {
    // "Basic abc" logs as "Basic ********"; a value with no blank is masked whole, and a long
    // scheme is cut to kMaxLoggedScheme characters.
    const size_t blank = value.find(' ');
    if (blank == std::string_view::npos) return std::string(kPasswordMask);
    return std::string(value.substr(0, std::min(blank, kMaxLoggedScheme))) + " " +
           std::string(kPasswordMask);
}

// An address as 16 bytes, IPv4 as its IPv4-mapped IPv6 form, so that "127.0.0.1" and
// "::ffff:127.0.0.1" read the same.
using AddressBytes = std::array<uint8_t, 16>;

AddressBytes mappedIPv4(const in_addr& v4) {
    AddressBytes out;
    netdetail::mapIPv4(&v4, out.data());
    return out;
}

std::optional<AddressBytes> addressOf(const std::string& text) {
    in_addr v4;
    // IPv4 text is tried first and mapped; a name or malformed text fails both and gives nullopt.
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return mappedIPv4(v4);
    AddressBytes v6;
    if (::inet_pton(AF_INET6, text.c_str(), v6.data()) == 1) return v6;
    return std::nullopt;
}

bool isWildcard(const AddressBytes& a) {
    static const AddressBytes v4Any = mappedIPv4(in_addr{INADDR_ANY});
    return a == AddressBytes{} || a == v4Any;
}

// Whether the name resolves, among its addresses, to the address. The client's
// connection going (a stop, a drop, its own close) ends the lookup.
bool resolvesTo(const std::string& name, const AddressBytes& address,
                const TIdTCPConnection& client) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // Starts empty with freeaddrinfo as its deleter, so whatever Find returns is released on every
    // return path.
    AddressList found(nullptr, ::freeaddrinfo);
    try {
        found = NameLookup::Find(name, {}, hints, client.Socket(), true);
    } catch (const EIdResolveError&) {
        // A failed lookup refuses the peer.
        return false;
    }
    bool match = false;
    // Stops at the first matching address; families other than IPv4 and IPv6 are passed over.
    for (const addrinfo* a = found.get(); a && !match; a = a->ai_next) {
        if (a->ai_family == AF_INET)
            match =
                mappedIPv4(reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr) == address;
        else if (a->ai_family == AF_INET6)
            match = std::memcmp(&reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr,
                                address.data(), address.size()) == 0;
    }
    return match;
}

TTaurusTLSVersion minimumTLSVersion(int32_t secure) {
    // Values up to 4 are cast straight to the enum, so the setting's 1..4 must follow the enum's
    // order; a larger value gives None. SetSecure never passes 0 or less.
    return secure <= 4 ? static_cast<TTaurusTLSVersion>(secure) : TTaurusTLSVersion::None;
}

}  // namespace

// Both servers live as long as the item, and their handlers are bound once here. Each lambda
// captures this, which is why the destructor stops the run before anything is freed.
TProxyServer::TProxyServer()
    : FHTTP(std::make_unique<TIdHTTPProxyServer>()),
      FSock(std::make_unique<TIdSocksServer>()),
      FIOSSL(std::make_unique<TTaurusTLSServerIOHandler>()) {
    // Bodies are copied as they arrive, so a large download never sits whole in memory.
    FHTTP->DefaultTransferMode = tmStreaming;
    // Shared by both servers, since access and TLS detection do not depend on the protocol.
    FHTTP->OnContextCreated = [this](TIdServerContext& c) { BothServerCreated(c); };
    FHTTP->OnConnect = [this](TIdServerContext& c) { HTTPServerConnect(c); };
    FHTTP->OnHTTPBeforeCommand = [this](TIdHTTPProxyServerContext& c) { HTTPServerCommand(c); };
    FHTTP->OnInDataCount = [this](int32_t size) { HTTPServerInDataCount(size); };
    FHTTP->OnDisconnect = [this](TIdServerContext& c) { HTTPServerDisconnect(c); };
    FHTTP->OnException = [this](TIdServerContext& c, const std::exception& e) {
        HTTPServerException(c, e);
    };

    FSock->OnContextCreated = [this](TIdServerContext& c) { BothServerCreated(c); };
    FSock->OnConnect = [this](TIdServerContext& c) { SocksServerConnect(c); };
    FSock->OnRelayMoved = [this](RelayDirection direction, size_t bytes) {
        SocksServerWork(direction, bytes);
    };
    // Only the SOCKS server gets a login hook; HTTP logins are checked in HTTPServerCommand,
    // before each command.
    FSock->OnAuthenticate = [this](TIdSocksServerContext& c, bool& authenticated) {
        SocksServerAuthenticate(c, authenticated);
    };
    FSock->OnVerifyBoundPeer = [this](TIdSocksServerContext& c, const std::string& host,
                                      const std::string& peer, bool& allowed) {
        SocksServerVerifyBoundPeer(c, host, peer, allowed);
    };
    FSock->OnDisconnect = [this](TIdServerContext& c) { SocksServerDisconnect(c); };
    FSock->OnException = [this](TIdServerContext& c, const std::exception& e) {
        SocksServerException(c, e);
    };
}

TProxyServer::~TProxyServer() {
    // Stops before freeing, so no connection thread calls into a handler bound to this item.
    DoStop();
    // The server's handler pointer is cleared before FIOSSL, which it points to, is freed; the
    // servers are freed last.
    server().IOHandler = nullptr;
    FIOSSL.reset();
    FSock.reset();
    FHTTP.reset();
}

TIdCustomTCPServer& TProxyServer::server() {
    // While a run is active the started server wins, even if IsHTTP has changed since.
    if (started_) return *started_;
    if (IsHTTP.Value()) return *FHTTP;
    return *FSock;
}

// ---- start and stop ----

bool TProxyServer::DoStart() {
    // Starting a running item does nothing and reports success.
    if (Running.Value()) return true;

    TIdCustomTCPServer& chosen = server();
    // Host and port are copied for the run, because accepting threads read them for each access
    // decision.
    startHost_ = Host.Value();
    startPort_ = Port.Value();
    // One binding; its family follows whether the host text is IPv6.
    chosen.Bindings = {
        TIdSocketHandle{startHost_, static_cast<uint16_t>(startPort_),
                        IsIPv6(startHost_) ? TIdIPVersion::Id_IPv6 : TIdIPVersion::Id_IPv4}};
    chosen.ListenQueue = Queue.Value();
    chosen.MaxConnections = Limit.Value();
    if (!IsHTTP.Value()) {
        FSock->AllowSocks5 = IsFive.Value();
        FSock->AllowSocks4 = IsFour.Value();
        // SOCKS logins are required only when both user and password are set, as for HTTP.
        FSock->NeedsAuthentication = !User.Value().empty() && !Pass.Value().empty();
        // The server confines the chunk to its bounds.
        FSock->BufferSize = scaledSetting(Buffer.Value(), 1024);
    }

    // A failed certificate setup clears the bindings and passes the error on, so Running stays
    // false.
    try {
        SetSecure();
    } catch (...) {
        chosen.Bindings.clear();
        throw;
    }

    try {
        // A failed listen is logged and answered with false instead of raised.
        chosen.SetActive(true);
    } catch (const std::exception& e) {
        shared_.Log("Listening failed: " + std::string(e.what()));
        chosen.Bindings.clear();
        return false;
    }
    // started_ is set before Running, so once Running reads true, server() and DoStop find this
    // run's server.
    started_ = &chosen;
    shared_.Log("Started");
    Running.SetValue(true);
    return true;
}

void TProxyServer::SetSecure() {
    TIdCustomTCPServer& chosen = server();
    // Each start begins plain, so a previous run's TLS never carries over.
    detectTLS_ = false;
    chosen.IOHandler = nullptr;
    const int32_t secure = Secure.Value();
    // 0 or less means plain; without a certificate the run also goes on plain.
    if (secure <= 0) return;
    if (!shared_.HaveCertificate(
            "Inbound connection encryption disabled due to missing certificate"))
        return;
    FIOSSL->SetUp(minimumTLSVersion(secure), certFileName(), keyFileName());
    chosen.IOHandler = FIOSSL.get();
    // BothServerCreated peeks for a handshake only when this handler is in place.
    detectTLS_ = true;
}

void TProxyServer::DoStop() {
    if (!Running.Value()) return;
    const auto stopping = shared_.Stopping();
    // Running drops first. started_ is cleared only after StopServer, so server() still names the
    // running server while it stops.
    Running.SetValue(false);
    shared_.StopServer(server());
    started_ = nullptr;
    // Counters are reset, so a stopped item shows zeros.
    shared_.Counters().Reset();
    shared_.Log("Stopped");
}

void TProxyServer::DoDrop() {
    // Only the started server is ever active.
    shared_.Drop(server());
}

// ---- every client: access and TLS detection ----

void TProxyServer::BothServerCreated(TIdServerContext& context) {
    TIdTCPConnection& connection = context.Connection();
    // Runs on the accepting thread and decides with the run's listening host and port and the
    // client's address and port.
    if (!HaveAccess(startHost_, connection.PeerIP(), startPort_, connection.PeerPort())) {
        shared_.Deny(context);
        // A denied client gets no TLS detection.
        return;
    }
    if (!detectTLS_) return;
    // Called before the peek, so tests can send their bytes inside the half-second window.
    if (OnTLSDetection) OnTLSDetection();
    // A client whose first bytes are not a handshake keeps the pass-through handler and is served
    // in plain text. The cast relies on detectTLS_, which is set only after SetSecure installed
    // FIOSSL.
    if (startsWithTLSHandshake(connection.Socket())) {
        // The handshake runs on the connection's own thread, at its first read.
        static_cast<TTaurusTLSIOHandlerSocket&>(connection.IOHandler()).SetPassThrough(false);
    }
}

// ---- HTTP proxy ----

void TProxyServer::HTTPServerConnect(TIdServerContext& context) {
    shared_.Connected(context, true);
}

void TProxyServer::HTTPServerCommand(TIdHTTPProxyServerContext& context) {
    const std::string user = User.Value();
    const std::string pass = Pass.Value();
    // With either value empty there is no login, and every request passes.
    if (user.empty() || pass.empty()) {
        shared_.Authenticated(context, true);
        return;
    }

    std::string suffix = " @ <none>";
    if (context.Headers().Has("Proxy-Authorization")) {
        const std::string value = context.Headers().Values("Proxy-Authorization");
        // With user "u" and pass "p", the header must end in a blank plus the Base64 of "u:p". The
        // scheme is matched without case, the credentials exactly.
        const std::string expected = " " + base64(user + ":" + pass);
        if (startsWithNoCase(value, "Basic ") && value.ends_with(expected)) {
            shared_.Authenticated(context, true);
            return;
        }
        suffix = " @ " + maskedCredentials(value);
    }

    TIdTCPConnection& connection = context.Connection();
    try {
        // The refusal is this status line alone; then the connection closes and the failure is
        // logged.
        connection.WriteLn(kProxyAuthRequired);
    } catch (const EIdException&) {
        // The client is gone already; the refusal goes on without the answer.
    }
    connection.Disconnect();
    shared_.AuthenticationFailed(context, suffix);
}

void TProxyServer::HTTPServerInDataCount(int32_t ASize) { shared_.Counters().CountTraffic(ASize); }

void TProxyServer::HTTPServerDisconnect(TIdServerContext& context) {
    shared_.Disconnected(context, true);
}

void TProxyServer::HTTPServerException(TIdServerContext&, const std::exception& error) {
    shared_.Failed(error);
}

// ---- SOCKS server ----

void TProxyServer::SocksServerConnect(TIdServerContext& context) { shared_.Connected(context); }

void TProxyServer::SocksServerAuthenticate(TIdSocksServerContext& context, bool& authenticated) {
    // Accepted outright when SOCKS 5 is not served or no credentials are set.
    if (!IsFive.Value() || !FSock->NeedsAuthentication) {
        authenticated = true;
        return;
    }
    // Both must match exactly, case included, as the client sent them.
    authenticated = context.Username == User.Value() && context.Password == Pass.Value();
    if (authenticated) {
        shared_.Authenticated(context);
        return;
    }
    // Anyone who reaches the port chooses the user name: it must not break the line.
    shared_.AuthenticationFailed(context,
                                 " @ " + peerText(context.Username) + "/" +
                                     (context.Password.empty() ? "" : std::string(kPasswordMask)));
}

void TProxyServer::SocksServerWork(RelayDirection direction, size_t bytes) {
    // Only what the relay writes to the client counts, never the protocol's replies.
    if (direction == RelayDirection::ToClient)
        shared_.Counters().CountTraffic(static_cast<int64_t>(bytes));
}

void TProxyServer::SocksServerVerifyBoundPeer(TIdSocksServerContext& context,
                                              const std::string& host, const std::string& peer,
                                              bool& allowed) {
    const std::optional<AddressBytes> peerAddress = addressOf(peer);
    if (host.empty()) {
        allowed = true;
    } else if (const std::optional<AddressBytes> expected = addressOf(host)) {
        allowed = isWildcard(*expected) || expected == peerAddress;
    } else {
        // The lookup runs on this connection's thread and ends if the client's connection goes.
        allowed = peerAddress && resolvesTo(host, *peerAddress, context.Connection());
    }
}

void TProxyServer::SocksServerDisconnect(TIdServerContext& context) {
    shared_.Disconnected(context);
}

void TProxyServer::SocksServerException(TIdServerContext&, const std::exception& error) {
    shared_.Failed(error);
}
