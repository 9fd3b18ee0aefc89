#pragma once
// One domain resolver: a domain name kept resolved to one IPv4 or IPv6 address.
//
// Threads: the main thread creates, looks up, stops and destroys it. Listener threads
// read Name, IsEnable and Host through the access decision, under the lists' read lock.
// Owned by FDomainList.

#include <cstdint>
#include <functional>
#include <string>

#include "core/ItemLists.h"
#include "net/DNSResolver.h"
#include "platform/ThreadSafe.h"

class TDomainResolver : public TItem {
public:
    TDomainResolver() = default;  // idle: Host empty, Last cleared
    ~TDomainResolver() override;
    TDomainResolver(const TDomainResolver&) = delete;
    TDomainResolver& operator=(const TDomainResolver&) = delete;

    // One lookup of Name through the DNS server the main window names (a random built-in
    // one for "0.0.0.0" or "::"), blocking the main thread for up to Wait seconds. A new
    // address becomes Host and goes to OnNewHost; a failure keeps the old Host. Writes
    // its own log lines; raises nothing.
    void DoStart();
    // Back to idle: forgets the address and the time of the last lookup. No log line.
    void DoStop();

    // The core's hand-over of a changed address (NewDomainHost in registry/DomainHost.h):
    // resolver name, new address, whether the resolver had none before. The program plugs
    // it in at start-up; unset, a new address only reaches Host.
    static inline std::function<void(const std::string& name, const std::string& host,
                                      bool first)>
        OnNewHost;
    // The DNS server port of every lookup: 53; tests point it at a server of their own.
    static inline uint16_t LookupPort = 53;

protected:
    TIdDNSResolver FDNS;  // reused for every lookup of this item
    TIdThreadSafeString FHost;
    TIdThreadSafeDateTime FLast;

public:
    // Name (the domain, lower case) is the item's name, held by TItem.
    TIdThreadSafeInteger Wait;      // seconds to wait for an answer
    TIdThreadSafeBoolean IsEnable;
    TIdThreadSafeBoolean IsFour;  // A when set, AAAA otherwise
    // Written only by the item's own lookup and stop. Host is dotted decimal for IPv4, and
    // eight groups of four lower-case hex digits for IPv6; empty while unresolved.
    const TIdThreadSafeString& Host = FHost;
    // When the last lookup began plus a random 0 to 59 seconds; cleared while idle.
    const TIdThreadSafeDateTime& Last = FLast;
};
