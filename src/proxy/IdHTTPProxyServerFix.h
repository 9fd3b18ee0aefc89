#pragma once
// The HTTP proxy: absolute-URI GET, POST and HEAD requests forwarded as HTTP/1.0 over a
// fresh origin connection each, and CONNECT tunnels.
//
// Threads: the owner configures and activates the server; each client's thread runs the
// command loop, the commands and every event but OnContextCreated. The server's settings
// do not change while it is active, so connection threads read them without locks.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/CmdTCPServer.h"
#include "proxy/HeaderList.h"

enum TIdHTTPProxyTransferMode { tmFullDocument, tmStreaming };
enum TIdHTTPProxyTransferSource { tsClient, tsServer };

class Relay;
class TIdHTTPProxyServer;

// One client's state. Its connection thread owns it; Disconnect() may come from any
// thread (a stopping server) and also ends the outbound connection, which is linked to it.
class TIdHTTPProxyServerContext : public TIdServerContext {
public:
    using TIdServerContext::TIdServerContext;
    ~TIdHTTPProxyServerContext() override;

    TIdHeaderList& Headers() { return FHeaders; }
    const std::string& Command() const { return FCommand; }
    const std::string& Document() const { return FDocument; }
    // The origin or tunnel target while a command runs; null otherwise.
    TIdTCPConnection* OutboundClient() const { return FOutboundClient.get(); }
    const std::string& Target() const { return FTarget; }
    TIdHTTPProxyTransferMode TransferMode() const { return FTransferMode; }
    TIdHTTPProxyTransferSource TransferSource() const { return FTransferSource; }

private:
    friend class TIdHTTPProxyServer;
    friend class OutboundLease;

    TIdHeaderList FHeaders;
    std::string FCommand;
    std::string FDocument;
    std::unique_ptr<TIdTCPConnection> FOutboundClient;
    std::string FTarget;
    TIdHTTPProxyTransferMode FTransferMode = tmFullDocument;
    TIdHTTPProxyTransferSource FTransferSource = tsClient;
};

class TIdHTTPProxyServer : public TIdCmdTCPServer {
public:
    using TOnHTTPContextEvent = std::function<void(TIdHTTPProxyServerContext& AContext)>;
    using TOnHTTPDocument =
        std::function<void(TIdHTTPProxyServerContext& AContext, std::vector<uint8_t>& VStream)>;
    using TOnInDataCount = std::function<void(int32_t ASize)>;

    static constexpr uint16_t DefaultPort = 8080;

    TIdHTTPProxyServer();
    ~TIdHTTPProxyServer() override;

    TIdHTTPProxyTransferMode DefaultTransferMode = tmFullDocument;
    // Once per request, after its header block was read, before any outbound connection.
    TOnHTTPContextEvent OnHTTPBeforeCommand;
    // After the origin's response header block was read.
    TOnHTTPContextEvent OnHTTPResponse;
    // With a whole body in tmFullDocument mode; may replace it.
    TOnHTTPDocument OnHTTPDocument;
    // Bytes written to the client: forwarded response header blocks and bodies, and
    // everything a tunnel passes from its target to the client.
    TOnInDataCount OnInDataCount;

protected:
    void InitComponent();
    void InitializeCommandHandlers() override;
    std::unique_ptr<TIdServerContext> CreateContext(
        std::unique_ptr<TIdTCPConnection> connection) override;

    void CommandPassThrough(TIdCommand& ASender);
    void CommandCONNECT(TIdCommand& ASender);
    // Moves the header block in the context and its body from ASrc to ADest. Answers
    // false when it answered the client instead: 400 or 502 for an invalid Content-Length,
    // 400 for a request line with blanks around its name, 411 for a request with
    // Transfer-Encoding. A response's names lose such blanks on the way.
    bool TransferData(TIdHTTPProxyServerContext& AContext, TIdTCPConnection& ASrc,
                      TIdTCPConnection& ADest);

    // The connection to an origin or tunnel target; a Disconnect of client ends a pending
    // connect. Virtual so that the commands can be driven over connections in memory.
    virtual std::unique_ptr<TIdTCPConnection> ConnectOutbound(const std::string& host,
                                                              uint16_t port,
                                                              const TIdTCPConnection& client);

    void DoHTTPBeforeCommand(TIdHTTPProxyServerContext& AContext);
    void DoHTTPResponse(TIdHTTPProxyServerContext& AContext);
    void DoHTTPDocument(TIdHTTPProxyServerContext& AContext, std::vector<uint8_t>& VStream);

private:
    // The request's header lines and the before-command event; false when the request was
    // refused and answered meanwhile.
    bool takeRequestHead(TIdHTTPProxyServerContext& context, TIdCommand& command);
    void doInDataCount(int64_t size);
    void PumpTunnelOnce(Relay& tunnel, bool DoRead);
    // A reset of src while dest has no room ends the write.
    void writeCounted(TIdTCPConnection& dest, TIdTCPConnection& src, std::span<const uint8_t> data,
                      bool toClient);
    void copyBody(TIdTCPConnection& src, TIdTCPConnection& dest, int64_t length, bool toClient);
    std::vector<uint8_t> readBody(TIdTCPConnection& src, int64_t length);
};

// True for HTTP/1.1 and later versions ("HTTP/1.1", "HTTP/2.0"), false for HTTP/1.0,
// "HTTP/1" and anything unreadable.
bool IsHttp11OrLater(std::string_view version);
