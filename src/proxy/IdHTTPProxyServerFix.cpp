#include "proxy/IdHTTPProxyServerFix.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>
#include <utility>

#include "core/Address.h"
#include "net/Errors.h"
#include "net/Relay.h"
#include "net/TCPClient.h"
#include "net/Wait.h"
#include "platform/Text.h"
#include "proxy/URI.h"

namespace {

constexpr std::string_view kTunnelAnswer =
    "HTTP/1.0 200 Connection established\r\n"
    "Proxy-Agent: Quorvane/0.0.5.0\r\n"
    "\r\n";
constexpr std::string_view kBadRequest = "HTTP/1.0 400 Bad Request\r\n\r\n";
constexpr std::string_view kBadGateway = "HTTP/1.0 502 Bad Gateway\r\n\r\n";
constexpr std::string_view kLengthRequired = "HTTP/1.0 411 Length Required\r\n\r\n";
constexpr const char* kUnknownProtocol = "Unknown Protocol";

// A head is read whole before anything is forwarded; this keeps a client or origin that
// sends header lines without end from filling the memory.
constexpr size_t kMaxHead = 64 * 1024;

template <class T>
bool readWhole(std::string_view text, T& value) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

// A port text that is no port number gives the fallback.
uint16_t readPort(std::string_view text, uint16_t fallback) {
    unsigned port = 0;
    return readWhole(text, port) && port <= 65535 ? static_cast<uint16_t>(port) : fallback;
}

// Bytes the 7-bit writer puts on the wire for a text: one per character.
size_t wireLength(std::string_view text) {
    return static_cast<size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// Lines up to the first empty one. Answers false once the head, with `taken` bytes of it
// read before, grows beyond kMaxHead.
bool readHeaderBlock(TIdTCPConnection& connection, TIdHeaderList& headers, size_t taken = 0) {
    headers.Clear();
    size_t total = taken;
    for (;;) {
        std::string line = connection.ReadLn();
        total += wireLength(line) + 2;
        if (total > kMaxHead) return false;
        if (line.empty()) return true;
        headers.Add(std::move(line));
    }
}

// The request line is the first line of a request's head.
size_t requestLineLength(const TIdCommand& command) { return wireLength(command.RawLine) + 2; }

// The status code of a response whose status line is the block's first line.
int statusCode(const TIdHeaderList& headers) {
    if (headers.Lines.empty()) return 0;
    std::string_view line = headers.Lines.front();
    const size_t blank = line.find(' ');
    if (blank == std::string_view::npos) return 0;
    line.remove_prefix(blank + 1);
    int code = 0;
    return readWhole(line.substr(0, line.find(' ')), code) ? code : 0;
}

// Responses that HTTP defines as bodiless, whatever their Content-Length says.
bool responseHasBody(const TIdHTTPProxyServerContext& context, const TIdHeaderList& headers) {
    if (context.Command() == "HEAD") return false;
    const int code = statusCode(headers);
    return !(code / 100 == 1 || code == 204 || code == 304);
}

constexpr int64_t kOpenLength = -1;

// The Content-Length of a block: kOpenLength when absent or empty; false when not a whole
// number of at least 0, or when several lines disagree: the peer we forward to may take
// another of them than we do, and so see the body end elsewhere.
bool contentLength(const TIdHeaderList& headers, int64_t& length) {
    length = kOpenLength;
    bool first = true;
    for (const std::string_view text : headers.ValueList("Content-Length")) {
        int64_t value = kOpenLength;
        if (!text.empty() && !(readWhole(text, value) && value >= 0)) return false;
        if (!first && value != length) return false;
        length = value;
        first = false;
    }
    return true;
}

// The host and port of a CONNECT target: the text before the first ":", or an IPv6 address
// in brackets, and the port after that ":" (443 when missing or no number).
std::pair<std::string, uint16_t> connectTarget(std::string_view target) {
    std::string_view host = target.substr(0, target.find(':'));
    std::string_view port = target.substr(host.size());  // empty, or ":" and the port
    if (const size_t close = target.find(']'); target.starts_with('[') && close != target.npos) {
        if (const std::string_view after = target.substr(close + 1);
            after.empty() || after.starts_with(':')) {
            host = target.substr(1, close - 1);
            port = after;
        }
    }
    return {std::string(host), port.empty() ? uint16_t{443} : readPort(port.substr(1), 443)};
}

}  // namespace

// ---- context ----

// Holds the outbound connection in the context for one command, linked to it, and
// releases it on every way out.
class OutboundLease {
public:
    OutboundLease(TIdHTTPProxyServerContext& context, std::unique_ptr<TIdTCPConnection> outbound)
        : context_(context) {
        link_.emplace(context, *outbound);
        context_.FOutboundClient = std::move(outbound);
    }
    ~OutboundLease() {
        context_.FOutboundClient->Close();
        link_.reset();  // before the connection goes
        context_.FOutboundClient.reset();
    }
    OutboundLease(const OutboundLease&) = delete;
    OutboundLease& operator=(const OutboundLease&) = delete;

    TIdTCPConnection& operator*() const { return *context_.FOutboundClient; }
    TIdTCPConnection* operator->() const { return context_.FOutboundClient.get(); }

private:
    TIdHTTPProxyServerContext& context_;
    std::optional<TIdServerContext::Link> link_;
};

TIdHTTPProxyServerContext::~TIdHTTPProxyServerContext() = default;

// ---- server ----

TIdHTTPProxyServer::TIdHTTPProxyServer() { InitComponent(); }

TIdHTTPProxyServer::~TIdHTTPProxyServer() { SetActive(false); }

void TIdHTTPProxyServer::InitComponent() {
    DefaultTransferMode = tmFullDocument;
    Greeting.Text.clear();
    ReplyUnknownCommand.Text.clear();
}

void TIdHTTPProxyServer::InitializeCommandHandlers() {
    TIdCmdTCPServer::InitializeCommandHandlers();
    for (const char* method : {"GET", "POST", "HEAD"}) {
        TIdCommandHandler& handler = AddCommandHandler(method);
        handler.ParseParams = true;
        handler.Disconnect = true;
        handler.OnCommand = [this](TIdCommand& command) { CommandPassThrough(command); };
    }
    TIdCommandHandler& connect = AddCommandHandler("CONNECT");
    connect.ParseParams = true;
    connect.Disconnect = true;
    connect.OnCommand = [this](TIdCommand& command) { CommandCONNECT(command); };
    Greeting.Clear();
}

std::unique_ptr<TIdServerContext> TIdHTTPProxyServer::CreateContext(
    std::unique_ptr<TIdTCPConnection> connection) {
    return std::make_unique<TIdHTTPProxyServerContext>(*this, std::move(connection));
}

void TIdHTTPProxyServer::DoHTTPBeforeCommand(TIdHTTPProxyServerContext& AContext) {
    if (OnHTTPBeforeCommand) OnHTTPBeforeCommand(AContext);
}

void TIdHTTPProxyServer::DoHTTPResponse(TIdHTTPProxyServerContext& AContext) {
    if (OnHTTPResponse) OnHTTPResponse(AContext);
}

void TIdHTTPProxyServer::DoHTTPDocument(TIdHTTPProxyServerContext& AContext,
                                        std::vector<uint8_t>& VStream) {
    if (OnHTTPDocument) OnHTTPDocument(AContext, VStream);
}

void TIdHTTPProxyServer::doInDataCount(int64_t size) {
    if (!OnInDataCount) return;
    constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
    for (; size > 0; size -= kMax) OnInDataCount(static_cast<int32_t>(std::min(size, kMax)));
}

// A stopping server ends a pending connect through the client's connection.
std::unique_ptr<TIdTCPConnection> TIdHTTPProxyServer::ConnectOutbound(
    const std::string& host, uint16_t port, const TIdTCPConnection& client) {
    TIdTCPClient outbound;
    outbound.Host = host;
    outbound.Port = port;
    outbound.IPVersion = IsIPv6(host) ? TIdIPVersion::Id_IPv6 : TIdIPVersion::Id_IPv4;
    outbound.CancelWith = &client;
    return outbound.Connect();
}

namespace {

bool refusedDuringEvent(TIdHTTPProxyServerContext& context) {
    return !context.Connection().Connected();
}

// The error answer to a head too large to read; the close ends it for the client.
void refuseHead(TIdTCPConnection& client, std::string_view answer, TIdCommand& command) {
    client.Write(answer);
    command.Disconnect = true;
}

}  // namespace

void TIdHTTPProxyServer::CommandPassThrough(TIdCommand& ASender) {
    ASender.PerformReply = false;
    auto& context = static_cast<TIdHTTPProxyServerContext&>(ASender.Context);
    TIdTCPConnection& client = context.Connection();
    context.FCommand = ASender.CommandHandler.Command;
    context.FTarget = ASender.Params[0];

    const TIdURI uri(context.FTarget);
    uint16_t port;
    if (sameText(uri.Protocol, "http"))
        port = 80;
    else if (sameText(uri.Protocol, "https"))
        port = 443;
    else
        throw EIdException(kUnknownProtocol);
    if (!uri.Port.empty()) port = readPort(uri.Port, 80);
    context.FDocument = (uri.Path.empty() ? std::string("/") : uri.Path) + uri.Document;
    if (uri.HasParams) context.FDocument += "?" + uri.Params;

    if (!takeRequestHead(context, ASender)) return;
    TIdHeaderList& headers = context.FHeaders;
    // A line whose name we read without its blanks may be no header, or part of another,
    // to the origin: it would frame the body otherwise than we do. Refused before any
    // connection to the origin is made.
    if (headers.HasBlankAroundName(0)) return refuseHead(client, kBadRequest, ASender);

    if (const std::string proxyConnection = headers.Values("Proxy-Connection");
        !proxyConnection.empty()) {
        ASender.Disconnect = sameText(proxyConnection, "close");
    } else {
        const std::string connection = headers.Values("Connection");
        if (IsHttp11OrLater(ASender.Params[1]))
            ASender.Disconnect = sameText(connection, "close");
        else
            ASender.Disconnect = !sameText(connection, "keep-alive");
    }

    OutboundLease outbound(context, ConnectOutbound(uri.Host, port, client));

    headers.SetValue("Connection", "close");
    // The proxy's own credentials are for this proxy, never for the origin.
    headers.Remove("Proxy-Authorization");
    // An error answer carries no length, so only a close can end it for the client.
    if (!TransferData(context, client, *outbound)) {
        ASender.Disconnect = true;
        return;
    }

    if (!readHeaderBlock(*outbound, headers)) {
        refuseHead(client, kBadGateway, ASender);
        return;
    }
    context.FTransferMode = DefaultTransferMode;
    context.FTransferSource = tsServer;
    DoHTTPResponse(context);

    // A body that ends only when the origin closes can end for the client only the same
    // way; a kept connection would leave the client waiting for more.
    int64_t length;
    if (responseHasBody(context, headers) && contentLength(headers, length) &&
        length == kOpenLength)
        ASender.Disconnect = true;
    headers.SetValue("Proxy-Connection", ASender.Disconnect ? "close" : "keep-alive");
    if (!TransferData(context, *outbound, client)) ASender.Disconnect = true;
}

bool TIdHTTPProxyServer::TransferData(TIdHTTPProxyServerContext& AContext, TIdTCPConnection& ASrc,
                                      TIdTCPConnection& ADest) {
    const bool request = AContext.FTransferSource == tsClient;
    // The client reads a response's lines the way we do once the blanks are gone (its first
    // line is the status); a request's were refused before.
    if (!request) AContext.FHeaders.TrimNames(1);
    // The request goes on as HTTP/1.0, which has no transfer codings: its body could be
    // neither forwarded nor told from the requests after it.
    if (request && !AContext.FHeaders.ValueList("Transfer-Encoding").empty()) {
        AContext.Connection().Write(kLengthRequired);
        return false;
    }
    int64_t length;
    if (!contentLength(AContext.FHeaders, length)) {
        AContext.Connection().Write(request ? kBadRequest : kBadGateway);
        return false;
    }

    std::string head;
    if (request) head = AContext.FCommand + " " + AContext.FDocument + " HTTP/1.0\r\n";
    head += AContext.FHeaders.Text();

    const bool toClient = !request;
    const auto writeHead = [&] {
        ADest.Write(head);
        if (toClient) doInDataCount(static_cast<int64_t>(wireLength(head)));
    };
    const bool hasBody = request ? length > 0 : responseHasBody(AContext, AContext.FHeaders);
    if (!hasBody) {
        writeHead();
    } else if (AContext.FTransferMode == tmFullDocument) {
        std::vector<uint8_t> document = readBody(ASrc, length);
        DoHTTPDocument(AContext, document);
        writeHead();
        writeCounted(ADest, ASrc, document, toClient);
    } else {
        writeHead();
        copyBody(ASrc, ADest, length, toClient);
    }
    return true;
}

namespace {

// Writes all of data to dest. While dest has no room, src is watched too: a reset of src
// ends the write with its socket error, rather than a dest that never reads keeping the
// connection for good. A stop ends dest along with src.
void writeWatching(TIdTCPConnection& dest, TIdTCPConnection& src, std::span<const uint8_t> data) {
    bool watchSrc = true;
    while (!(data = data.subspan(dest.WriteNow(data))).empty()) {
        pollfd fds[2] = {{dest.Socket(), POLLOUT, 0}, {watchSrc ? src.Socket() : -1, 0, 0}};
        netdetail::pollOnce(fds, 2, -1);
        if (fds[1].revents & POLLERR)
            if (const int error = src.SocketError(); error != 0) throw EIdSocketError(error);
        // Its end with this side's also shut hangs up for good: not watched after that.
        if (fds[1].revents & (POLLHUP | POLLERR)) watchSrc = false;
    }
}

}  // namespace

void TIdHTTPProxyServer::writeCounted(TIdTCPConnection& dest, TIdTCPConnection& src,
                                      std::span<const uint8_t> data, bool toClient) {
    if (data.empty()) return;
    writeWatching(dest, src, data);
    if (toClient) doInDataCount(static_cast<int64_t>(data.size()));
}

namespace {

// Brings more of a body into src's input buffer. Answers false at the end of the stream,
// which is an error when the length was given and not reached.
bool fillBody(TIdTCPConnection& src, int64_t left) {
    // A wait may bring only part of a TLS record, which hands out nothing yet.
    while (src.InputBufferSize() == 0 && src.Connected()) src.CheckForDataOnSource(-1);
    if (src.InputBufferSize() > 0) return true;
    if (left == kOpenLength) return false;
    throw EIdConnClosedGracefully();
}

// Hands each buffered block of a body to take, by the body's length rule, consuming it
// from src after take has seen it.
template <class Take>
void forEachBodyBlock(TIdTCPConnection& src, int64_t length, Take take) {
    int64_t left = length;
    while (left != 0 && fillBody(src, left)) {
        const auto buffered = src.InputBuffer();
        const size_t n = left == kOpenLength
                             ? buffered.size()
                             : static_cast<size_t>(std::min<int64_t>(left, buffered.size()));
        take(buffered.first(n));
        src.Consume(n);
        if (left != kOpenLength) left -= static_cast<int64_t>(n);
    }
}

}  // namespace

std::vector<uint8_t> TIdHTTPProxyServer::readBody(TIdTCPConnection& src, int64_t length) {
    std::vector<uint8_t> body;
    forEachBodyBlock(src, length, [&body](std::span<const uint8_t> block) {
        body.insert(body.end(), block.begin(), block.end());
    });
    return body;
}

void TIdHTTPProxyServer::copyBody(TIdTCPConnection& src, TIdTCPConnection& dest, int64_t length,
                                  bool toClient) {
    forEachBodyBlock(src, length, [&](std::span<const uint8_t> block) {
        writeCounted(dest, src, block, toClient);
    });
}

bool TIdHTTPProxyServer::takeRequestHead(TIdHTTPProxyServerContext& context, TIdCommand& command) {
    TIdTCPConnection& client = context.Connection();
    if (!readHeaderBlock(client, context.FHeaders, requestLineLength(command))) {
        refuseHead(client, kBadRequest, command);
        return false;
    }
    context.FTransferMode = DefaultTransferMode;
    context.FTransferSource = tsClient;
    DoHTTPBeforeCommand(context);
    return !refusedDuringEvent(context);
}

void TIdHTTPProxyServer::CommandCONNECT(TIdCommand& ASender) {
    ASender.PerformReply = false;
    auto& context = static_cast<TIdHTTPProxyServerContext&>(ASender.Context);
    TIdTCPConnection& client = context.Connection();
    context.FCommand = "CONNECT";
    context.FTarget = ASender.Params[0];

    const auto [host, port] = connectTarget(context.FTarget);

    if (!takeRequestHead(context, ASender)) return;

    OutboundLease outbound(context, ConnectOutbound(host, port, client));
    client.Write(kTunnelAnswer);

    // Everything buffered goes in one write per direction; the bytes written to the
    // client are the tunnel's count.
    Relay tunnel(client, *outbound,
                 {.Chunk = 0, .OnMoved = [this](RelayDirection direction, size_t n) {
                      if (direction == RelayDirection::ToClient)
                          doInDataCount(static_cast<int64_t>(n));
                  }});
    // Bytes the client sent behind its request go first, without a wait: a pass waits
    // only when nothing can move, so no pass of its own (two reads that find nothing).
    for (;;) PumpTunnelOnce(tunnel, true);  // ends with the closed-connection error
}

// A tunnel ends, as a rule, with the closed-connection error: once both sides have ended
// their streams, or a side is gone or disconnected.
void TIdHTTPProxyServer::PumpTunnelOnce(Relay& tunnel, bool DoRead) {
    if (!tunnel.Pass(DoRead)) throw EIdConnClosedGracefully();
}

bool IsHttp11OrLater(std::string_view version) {
    const size_t slash = version.find('/');
    version = slash == std::string_view::npos ? std::string_view() : version.substr(slash + 1);
    const size_t dot = version.find('.');
    int major = -1, minor = -1;
    if (!readWhole(version.substr(0, dot), major)) major = -1;
    if (dot == std::string_view::npos || !readWhole(version.substr(dot + 1), minor)) minor = -1;
    return major > 1 || (major == 1 && minor > 0);
}
