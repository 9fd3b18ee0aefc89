#pragma once
// One port mapper: forwards TCP connections, UDP datagrams or both from one local address
// and port to one remote address and port.
//
// Threads: the main thread creates, starts, stops, drops and destroys it, and handles
// every datagram (the UDP listener hands them over in batches). The TCP
// forwarding server's accepting threads run the access decision; each admitted TCP
// connection's thread counts and logs it. Settings change only while the item is
// stopped; Running and the counters are read by any thread. Owned by FMapperList.

#include <cstdint>
#include <exception>
#include <memory>
#include <span>
#include <string>

#include "core/ItemLists.h"
#include "core/ServerItem.h"
#include "platform/ThreadSafe.h"

class TIdMappedPortTCP;
class TIdUDPServer;
class TIdServerContext;
struct TIdSocketHandle;
enum class RelayDirection;

class TPortMapper : public NamedItem {
public:
    TPortMapper();            // stopped, counters 0, MapHost and Domain empty
    ~TPortMapper() override;  // DoStop first
    TPortMapper(const TPortMapper&) = delete;
    TPortMapper& operator=(const TPortMapper&) = delete;

    // True when the item runs afterwards. A failed start leaves nothing listening and
    // writes its reason to the log. Raises only what MakeCert raises, with nothing left
    // listening.
    bool DoStart();
    // Stops a running item (a stopped one is left alone): connections closed without
    // lines, counters 0, MapHost emptied when Domain is set, "Stopped".
    void DoStop();
    // Closes every TCP client connection, each counted in DropTot; does not wait for them.
    void DoDrop();

    // Settings (Name is held by NamedItem).
    TIdThreadSafeString OwnHost;  // an IPv4 or IPv6 address text; "0.0.0.0" or "::" for all
    // The remote address: fixed when Domain is empty, else the domain resolver's address of
    // this run (empty while stopped).
    TIdThreadSafeString MapHost;
    TIdThreadSafeString Domain;  // the domain resolver supplying MapHost, or empty
    TIdThreadSafeInteger OwnPort;
    TIdThreadSafeInteger MapPort;
    TIdThreadSafeInteger Queue;   // TCP listen queue
    TIdThreadSafeInteger Limit;   // TCP connections open at once; 0 for no limit
    TIdThreadSafeInteger Wait;    // seconds; kept and shown, no effect at run time
    TIdThreadSafeInteger Buffer;  // KiB: TCP relay buffer, largest UDP datagram
    TIdThreadSafeInteger Secure;  // outbound TLS: 0 none; 1..4 at least TLS 1.0..1.3

    // Counters, all 0 while stopped.
    TIdThreadSafeInt64 OnNow;    // TCP connections open now
    TIdThreadSafeInt64 OnTot;    // TCP connections and datagrams admitted
    TIdThreadSafeInt64 DropTot;  // TCP clients and datagrams denied, connections dropped
    TIdThreadSafeInt64 TrafNow;  // bytes counted while the monitor is shown; the monitor takes them
    TIdThreadSafeInt64 TrafTot;  // bytes from local TCP clients relayed on, plus datagram bytes

    TIdThreadSafeBoolean Running;   // set last by a start, cleared first by a stop
    TIdThreadSafeBoolean IsEnable;  // read by the core and the window, never by the item
    TIdThreadSafeBoolean IsTCP;
    TIdThreadSafeBoolean IsUDP;

private:
    void SetSecure();

    void PortMapperCreate(TIdServerContext& context);
    void PortMapperConnect(TIdServerContext& context);
    void PortMapperTCPRead(RelayDirection direction, size_t bytes);
    void PortMapperDisconnect(TIdServerContext& context);
    void PortMapperException(TIdServerContext& context, const std::exception& error);
    void PortMapperUDPRead(std::span<const uint8_t> data, const std::string& peerIP,
                           uint16_t peerPort, const TIdSocketHandle& binding);

    // The datagram handler's copies of OwnHost and MapHost (main thread).
    std::string udpOwnHost_;
    std::string udpMapHost_;
    std::unique_ptr<TIdMappedPortTCP> FSockTCP;
    std::unique_ptr<TIdUDPServer> FSockUDP;
    // A client served while the item starts (before Running) ends as any other.
    ServerItem shared_{*this, {OnNow, OnTot, DropTot, TrafNow, TrafTot}};
};
