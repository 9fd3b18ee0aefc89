/*
 * TPortMapper wires its TCP forwarding server and its UDP server to its own handlers once, in the
 * constructor, through lambdas that capture this. DoStart copies the settings into whichever
 * servers IsTCP and IsUDP select and activates them, undoing what it did whenever a step fails.
 * DoStop reverses a start through the shared ServerItem, which also holds the counters and the
 * log. TCP clients are checked for access when their context is created, counted on connect and
 * disconnect, and their traffic counted on each relay write. Datagrams are checked, counted and
 * forwarded one way on the main thread.
 */
#include "mapper/PortMapper.h"

#include <exception>

#include "access/AccessRestriction.h"
#include "core/Address.h"
#include "core/Certificate.h"
#include "mapper/IdMappedPortTCPFix.h"
#include "net/UDPServer.h"
#include "resolver/DomainResolver.h"

namespace {

// The family is IPv6 only when IsIPv6 accepts the host text; the same binding serves TCP and UDP.
TIdSocketHandle listeningBinding(const std::string& host, int32_t port) {
    TIdSocketHandle binding;
    binding.IP = host;
    binding.Port = static_cast<uint16_t>(port);
    binding.IPVersion = IsIPv6(host) ? TIdIPVersion::Id_IPv6 : TIdIPVersion::Id_IPv4;
    return binding;
}

}  // namespace

TPortMapper::TPortMapper()
    : FSockTCP(std::make_unique<TIdMappedPortTCP>()), FSockUDP(std::make_unique<TIdUDPServer>()) {
    FSockTCP->OnContextCreated = [this](TIdServerContext& c) { PortMapperCreate(c); };
    FSockTCP->OnConnect = [this](TIdServerContext& c) { PortMapperConnect(c); };
    FSockTCP->OnRelayMoved = [this](RelayDirection direction, size_t bytes) {
        PortMapperTCPRead(direction, bytes);
    };
    FSockTCP->OnDisconnect = [this](TIdServerContext& c) { PortMapperDisconnect(c); };
    FSockTCP->OnException = [this](TIdServerContext& c, const std::exception& e) {
        PortMapperException(c, e);
    };
    FSockUDP->OnUDPRead = [this](std::span<const uint8_t> data, const std::string& ip,
                                 uint16_t port, const TIdSocketHandle& binding) {
        PortMapperUDPRead(data, ip, port, binding);
    };
}

// The lambdas capture this, so the servers must stop before the members they call go away.
TPortMapper::~TPortMapper() {
    DoStop();
    // The servers are stopped, so no thread reaches the handlers now.
    FSockTCP.reset();
    FSockUDP.reset();
}

bool TPortMapper::DoStart() {
    // A running item is left as it is and counts as started.
    if (Running.Value()) return true;

    const std::string domain = Domain.Value();
    if (!domain.empty()) {
        // The resolver's current address becomes MapHost for this run; DoStop empties it again.
        const int32_t index = GetDomainResolver(domain);
        if (index < 0) {
            shared_.Log("Domain resolver not found: " + domain);
            return false;
        }
        const TDomainResolver& resolver = *FDomainList[index];
        if (!resolver.IsEnable.Value()) {
            shared_.Log("Domain resolver is disabled: " + domain);
            return false;
        }
        MapHost.SetValue(resolver.Host.Value());
        if (MapHost.Value().empty()) {
            shared_.Log("Domain resolver has failed: " + domain);
            return false;
        }
    }

    const TIdSocketHandle binding = listeningBinding(OwnHost.Value(), OwnPort.Value());
    // One byte count serves both the TCP relay chunk and the UDP server's buffer.
    const int32_t bufferBytes = scaledSetting(Buffer.Value(), 1024);
    bool tcpStarted = false;
    if (IsTCP.Value()) {
        FSockTCP->Bindings = {binding};
        FSockTCP->MappedHost = MapHost.Value();
        FSockTCP->MappedPort = static_cast<uint16_t>(MapPort.Value());
        FSockTCP->ListenQueue = Queue.Value();
        FSockTCP->MaxConnections = Limit.Value();
        FSockTCP->BufferSize = bufferBytes;
        try {
            // A SetSecure failure propagates to the caller, while a listen failure below is logged
            // and returns false.
            SetSecure();
        } catch (...) {
            FSockTCP->Bindings.clear();  // nothing of this start stays behind
            throw;
        }
        try {
            FSockTCP->SetActive(true);
        } catch (const std::exception& error) {
            shared_.Log(std::string("Listen failed: ") + error.what());
            FSockTCP->Bindings.clear();
            return false;
        }
        tcpStarted = true;
    }

    // UDP starts after TCP, so its failure must also take the TCP server down.
    if (IsUDP.Value()) {
        FSockUDP->Binding = binding;
        FSockUDP->BufferSize = bufferBytes;
        try {
            FSockUDP->SetActive(true);
        } catch (const std::exception& error) {
            shared_.Log(std::string("Listening failed: ") + error.what());
            FSockUDP->Binding = {};
            if (tcpStarted) {
                // A client served meanwhile goes as at a stop, and leaves no count behind.
                const auto stopping = shared_.Stopping();
                shared_.StopServer(*FSockTCP);
                shared_.Counters().Reset();
            }
            return false;
        }
    }

    shared_.Log(domain.empty() ? "Started" : "Started using domain resolver: " + domain);
    // Set only after every selected server listens, so no reader sees Running early.
    Running.SetValue(true);
    return true;
}

void TPortMapper::SetSecure() {
    // Cleared first so a previous run's TLS settings never carry into a plain start.
    FSockTCP->TLSVersion = 0;
    FSockTCP->CertFile.clear();
    FSockTCP->KeyFile.clear();
    if (Secure.Value() <= 0) return;
    // Without a certificate the start goes on with a plain outbound connection.
    if (!shared_.HaveCertificate(
            "Outbound connection encryption disabled due to missing certificate"))
        return;
    FSockTCP->CertFile = certFileName();
    FSockTCP->KeyFile = keyFileName();
    // Passed through as the server's TLSVersion: 1 to 4 pick the minimum version, above 4 at least
    // TLS 1.2.
    FSockTCP->TLSVersion = Secure.Value();
}

void TPortMapper::DoStop() {
    if (!Running.Value()) return;
    const auto stopping = shared_.Stopping();
    // Cleared first, so readers see the item stopped before its servers go.
    Running.SetValue(false);
    shared_.StopServer(*FSockTCP);
    // An item started for TCP only has an inactive UDP server, which is left alone.
    if (FSockUDP->Active()) {
        FSockUDP->SetActive(false);
        FSockUDP->Binding = {};
    }
    shared_.Counters().Reset();
    // Only a resolver-supplied MapHost is emptied; a fixed one is a setting and stays.
    if (!Domain.Value().empty()) MapHost.SetValue({});
    shared_.Log("Stopped");
}

void TPortMapper::DoDrop() { shared_.Drop(*FSockTCP); }

// Runs on the accepting thread, before any outbound connection is made.
void TPortMapper::PortMapperCreate(TIdServerContext& context) {
    TIdTCPConnection& client = context.Connection();
    // The item's configured host and port, whatever address the client reached.
    if (!HaveAccess(OwnHost.Value(), client.PeerIP(), OwnPort.Value(), client.PeerPort()))
        shared_.Deny(context);
}

void TPortMapper::PortMapperConnect(TIdServerContext& context) { shared_.Connected(context); }

void TPortMapper::PortMapperTCPRead(RelayDirection direction, size_t bytes) {
    // What the local client sends, as far as it went on.
    if (direction == RelayDirection::ToOther)
        shared_.Counters().CountTraffic(static_cast<int64_t>(bytes));
}

void TPortMapper::PortMapperDisconnect(TIdServerContext& context) { shared_.Disconnected(context); }

void TPortMapper::PortMapperException(TIdServerContext&, const std::exception& error) {
    shared_.Failed(error);
}

void TPortMapper::PortMapperUDPRead(std::span<const uint8_t> data, const std::string& peerIP,
                                    uint16_t peerPort, const TIdSocketHandle&) {
    // The settings are read for every datagram; copied only when they changed.
    if (!OwnHost.Equals(udpOwnHost_)) udpOwnHost_ = OwnHost.Value();
    if (!MapHost.Equals(udpMapHost_)) udpMapHost_ = MapHost.Value();
    // Uses the cached host copy, so a datagram does not copy the setting string.
    if (!HaveAccess(udpOwnHost_, peerIP, OwnPort.Value(), peerPort)) {
        shared_.Denied(peerIP, peerPort);
        return;
    }
    const TIdUDPDestination& to =
        FSockUDP->Destination(udpMapHost_, static_cast<uint16_t>(MapPort.Value()));
    // Sent to the listening address itself it would come back and go round for ever.
    if (to.Listener) {
        DropTot.Increment();
        return;
    }
    // Each admitted datagram counts once in OnTot, and its full size as traffic.
    OnTot.Increment();
    shared_.Counters().CountTraffic(static_cast<int64_t>(data.size()));
    // Forwarding is one way and best effort: a datagram the remote address cannot take
    // (other family, unreachable network) is dropped, as the network would.
    FSockUDP->Forward(to, data);
}
