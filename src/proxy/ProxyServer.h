#pragma once
// One configured proxy server: a SOCKS server or an HTTP proxy on one listening address,
// with access decisions, logins, inbound TLS detection and the traffic monitor's counters.
//
// Threads: the main thread creates, starts, stops, drops and destroys the item, and the
// core changes its settings only while it is stopped. The running server's accepting
// thread decides access and detects TLS for each client; each connection's thread runs
// the item's other handlers, which read the settings and change the counters. Owned by
// FProxyList.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "core/ItemLists.h"
#include "core/ServerItem.h"
#include "platform/ThreadSafe.h"

class TIdHTTPProxyServer;
class TIdHTTPProxyServerContext;
class TIdSocksServer;
class TIdSocksServerContext;
class TIdServerContext;
class TIdCustomTCPServer;
class TTaurusTLSServerIOHandler;
enum class RelayDirection;

// The time value handed to setsockopt for a socket's receive time-out.
struct TTimeVal {
    int64_t tv_sec;
    int64_t tv_usec;
};

class TProxyServer : public NamedItem {
public:
    // Stopped, with empty texts, zero numbers, false switches and zero counters; the core
    // fills the settings.
    TProxyServer();
    // Stops first, so no connection thread runs a handler of a half-destroyed item.
    ~TProxyServer() override;
    TProxyServer(const TProxyServer&) = delete;
    TProxyServer& operator=(const TProxyServer&) = delete;

    // Settings; Name is held by NamedItem. Changed only while the item is stopped.
    TIdThreadSafeString Host;  // IPv4 or IPv6 address text; "0.0.0.0" or "::" for every one
    TIdThreadSafeString User;  // empty: no login
    TIdThreadSafeString Pass;
    TIdThreadSafeInteger Port;
    TIdThreadSafeInteger Queue;
    TIdThreadSafeInteger Limit;   // most client connections at once; 0: no limit
    TIdThreadSafeInteger Wait;    // seconds; kept and shown, no effect at run time
    TIdThreadSafeInteger Buffer;  // SOCKS relay chunk in KiB
    TIdThreadSafeInteger Secure;  // 0: plain; 1..4: detect TLS, at least TLS 1.0, 1.1, 1.2, 1.3
    // Counters, all 0 while stopped. The traffic monitor takes TrafNow back to 0.
    TIdThreadSafeInt64 OnNow;    // client connections open now
    TIdThreadSafeInt64 OnTot;    // client connections admitted since the start
    TIdThreadSafeInt64 DropTot;  // clients denied, logins refused, connections dropped
    TIdThreadSafeInt64 TrafNow;  // bytes counted while the traffic monitor is shown
    TIdThreadSafeInt64 TrafTot;  // bytes counted since the start
    // State: set last by a successful start, cleared first by a stop.
    TIdThreadSafeBoolean Running;
    // Settings: whether the item takes part in the service, and which protocols it serves.
    TIdThreadSafeBoolean IsEnable;
    TIdThreadSafeBoolean IsFive;  // SOCKS 5 served
    TIdThreadSafeBoolean IsFour;  // SOCKS 4 and 4a served (on a resolver: an A record)
    TIdThreadSafeBoolean IsHTTP;  // the HTTP proxy instead of the SOCKS server
    // Runs on the accepting thread as each client's TLS detection begins, before its first
    // bytes are looked at: tests time their bytes by it, not by the detection's window.
    // Set only while stopped.
    std::function<void()> OnTLSDetection;

    // Answers whether the item runs afterwards; a failed listen is logged, not raised.
    // Raises what the certificate's provision raises, leaving the item stopped.
    bool DoStart();
    // Stops a running item; nothing for a stopped one.
    void DoStop();
    // Closes every client connection of the running server, without waiting for them.
    void DoDrop();

private:
    // The server of the current run, or while stopped the one IsHTTP chooses.
    TIdCustomTCPServer& server();
    void SetSecure();

    void BothServerCreated(TIdServerContext& context);
    void HTTPServerConnect(TIdServerContext& context);
    void HTTPServerCommand(TIdHTTPProxyServerContext& context);
    void HTTPServerInDataCount(int32_t ASize);
    void HTTPServerDisconnect(TIdServerContext& context);
    void HTTPServerException(TIdServerContext& context, const std::exception& error);
    void SocksServerConnect(TIdServerContext& context);
    void SocksServerAuthenticate(TIdSocksServerContext& context, bool& authenticated);
    void SocksServerWork(RelayDirection direction, size_t bytes);
    void SocksServerVerifyBoundPeer(TIdSocksServerContext& context, const std::string& host,
                                    const std::string& peer, bool& allowed);
    void SocksServerDisconnect(TIdServerContext& context);
    void SocksServerException(TIdServerContext& context, const std::exception& error);

    std::unique_ptr<TIdHTTPProxyServer> FHTTP;
    std::unique_ptr<TIdSocksServer> FSock;
    std::unique_ptr<TTaurusTLSServerIOHandler> FIOSSL;
    // What the current run started with, read by accepting threads: the server, the
    // listening host and port the access decision is given, and whether TLS is detected.
    TIdCustomTCPServer* started_ = nullptr;
    std::string startHost_;
    int32_t startPort_ = 0;
    bool detectTLS_ = false;
    // A client served while the item starts (before Running) ends as any other.
    ServerItem shared_{*this, {OnNow, OnTot, DropTot, TrafNow, TrafTot}};
};
