#include "mapper/IdMappedPortTCPFix.h"

#include <exception>

#include "core/Address.h"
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
      outboundFamily_(IsIPv6(server.MappedHost) ? TIdIPVersion::Id_IPv6
                                                : TIdIPVersion::Id_IPv4),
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
        FOutboundClient = client.Connect();
        FOutboundClient->SetBufferSizes(FServer.BufferSize);
        FReadList = {&Connection(), FOutboundClient.get()};

        FServer.DoOutboundClientConnect(*this);
        CheckForData(false);
    } catch (const std::exception& error) {
        FServer.DoException(*this, error);
        Connection().Disconnect();
        throw;
    }
}

void TIdMappedPortContext::CheckForData(bool DoRead) {
    TIdTCPConnection& local = Connection();
    TIdTCPConnection& outbound = *FOutboundClient;
    // Without DoRead only what is already waiting is taken, such as bytes a client sent
    // while the outbound connection was being made.
    if (local.InputBufferSize() == 0 && outbound.InputBufferSize() == 0) {
        WaitForAnyReadable(FReadList, DoRead ? -1 : 0, FDataAvailList);
    } else {
        if (DoRead) WaitForRoomOrInput(local, outbound);
        WaitForAnyReadable(FReadList, 0, FDataAvailList);
    }
    if (local.InputBufferSize() > 0) HandleLocalClientData();
    if (outbound.InputBufferSize() > 0) HandleOutboundClientData();
    local.CheckForDisconnect();
    outbound.CheckForDisconnect();
}

// Each write takes only what the peer's socket has room for; the rest stays in the
// input buffer for a later pass. A blocking write would stop the relay of the other
// direction, and a remote that writes before it reads would then never read again.
void TIdMappedPortContext::HandleLocalClientData() {
    TIdTCPConnection& local = Connection();
    local.Consume(FOutboundClient->WriteNow(local.InputBuffer()));
}

void TIdMappedPortContext::HandleOutboundClientData() {
    FOutboundClient->Consume(Connection().WriteNow(FOutboundClient->InputBuffer()));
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
        keepRelaying(mapped);
        throw;
    }
    return keepRelaying(mapped);
}

bool TIdMappedPortTCP::keepRelaying(TIdMappedPortContext& context) {
    if (context.FOutboundClient && context.FOutboundClient->Connected())
        return context.Connection().Connected();
    DoOutboundDisconnect(context);
    return false;
}

void TIdMappedPortTCP::DoDisconnect(TIdServerContext& context) {
    TIdCustomTCPServer::DoDisconnect(context);
    auto& mapped = static_cast<TIdMappedPortContext&>(context);
    if (mapped.FOutboundClient) mapped.FOutboundClient->Disconnect();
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
    context.Connection().Disconnect();
}
