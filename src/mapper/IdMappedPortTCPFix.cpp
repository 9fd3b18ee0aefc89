#include "mapper/IdMappedPortTCPFix.h"

#include <algorithm>
#include <exception>

#include "core/Address.h"
#include "net/Errors.h"
#include "net/TCPClient.h"
#include "net/TLS.h"

namespace {

TTaurusTLSVersion minimumTLSVersion(int32_t version) {
    return version <= 4 ? static_cast<TTaurusTLSVersion>(version) : TTaurusTLSVersion::TLSv1_2;
}

}  // namespace

TIdMappedPortContext::TIdMappedPortContext(TIdMappedPortTCP& server,
                                           std::unique_ptr<TIdTCPConnection> connection)
    : TIdServerContext(server, std::move(connection)),
      outboundFamily_(IsIPv6(server.MappedHost) ? TIdIPVersion::Id_IPv6 : TIdIPVersion::Id_IPv4),
      FServer(server) {}

TIdMappedPortContext::~TIdMappedPortContext() = default;

void TIdMappedPortContext::OutboundConnect() {
    try {
        TIdTCPClient client;
        client.Host = FServer.MappedHost;
        client.Port = FServer.MappedPort;
        client.IPVersion = outboundFamily_;
        FServer.DoLocalClientConnect(*this);

        // Built per connection, after OnConnect: unreadable certificate or key files fail
        // this connection like a failed handshake does.
        TTaurusTLSClientSettings tls;
        if (FServer.TLSVersion > 0) {
            tls.SetUp(minimumTLSVersion(FServer.TLSVersion), FServer.CertFile, FServer.KeyFile);
            client.TLS = &tls;
        }
        client.ConnectTimeout = ConnectTimeOut;
        client.CancelWith = &Connection();  // a stop must not wait for a silent remote
        client.NotTo = &Binding();
        FOutboundClient = client.Connect();
        outboundLink_.emplace(*this, *FOutboundClient);
        // BufferSize is the outbound connection's read and write size: each pass moves at
        // most that much per direction, in one write. The kernel's socket buffers keep
        // their automatic sizing, which fixed sizes would turn off.
        relay_.emplace(Connection(), *FOutboundClient,
                       RelayOptions{.Chunk = static_cast<size_t>(std::max(FServer.BufferSize, 0)),
                                    .OnMoved = FServer.OnRelayMoved,
                                    .SpliceAfter = RelayOptions::kDefaultSpliceAfter});

        FServer.DoOutboundClientConnect(*this);
        CheckForData(false);
    } catch (const EIdConnectToSelf&) {
        // Nothing was connected: the server's exception path reports it, once.
        Connection().Disconnect();
        throw;
    } catch (const std::exception& error) {
        FServer.DoException(*this, error);
        Connection().Disconnect();
        throw;
    }
}

void TIdMappedPortContext::CheckForData(bool DoRead) {
    // Without DoRead only what is already waiting is taken, such as bytes a client sent
    // while the outbound connection was being made.
    if (!relay_->Pass(DoRead)) throw EIdConnClosedGracefully();
}

TIdMappedPortTCP::~TIdMappedPortTCP() {
    // Connection threads call into this class; none may outlive it.
    SetActive(false);
}

std::unique_ptr<TIdServerContext> TIdMappedPortTCP::CreateContext(
    std::unique_ptr<TIdTCPConnection> connection) {
    return std::make_unique<TIdMappedPortContext>(*this, std::move(connection));
}

void TIdMappedPortTCP::DoConnect(TIdServerContext& context) {
    auto& mapped = static_cast<TIdMappedPortContext&>(context);
    DoBeforeConnect(mapped);
    mapped.OutboundConnect();
}

bool TIdMappedPortTCP::DoExecute(TIdServerContext& context) {
    auto& mapped = static_cast<TIdMappedPortContext&>(context);
    try {
        mapped.CheckForData(true);
    } catch (...) {
        // The remote side ended first: the outbound connection counts as closed.
        if (mapped.relay_->OtherEndedFirst()) DoOutboundDisconnect(mapped);
        throw;
    }
    return true;
}

void TIdMappedPortTCP::DoDisconnect(TIdServerContext& context) {
    TIdCustomTCPServer::DoDisconnect(context);
    auto& mapped = static_cast<TIdMappedPortContext&>(context);
    if (mapped.FOutboundClient) mapped.FOutboundClient->Close();
}

void TIdMappedPortTCP::DoBeforeConnect(TIdMappedPortContext& context) {
    if (OnBeforeConnect) OnBeforeConnect(context);
}

void TIdMappedPortTCP::DoLocalClientConnect(TIdMappedPortContext& context) {
    if (OnConnect) OnConnect(context);
}

void TIdMappedPortTCP::DoOutboundClientConnect(TIdMappedPortContext& context) {
    if (OnOutboundConnect) OnOutboundConnect(context);
}

void TIdMappedPortTCP::DoOutboundDisconnect(TIdMappedPortContext& context) {
    if (OnOutboundDisconnect) OnOutboundDisconnect(context);
    context.Connection().Close();
}
