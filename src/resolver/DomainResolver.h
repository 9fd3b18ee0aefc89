#pragma once
// One domain resolver: a domain name kept resolved to one IPv4 or IPv6 address.
//
// Threads: the main thread creates, looks up, stops and destroys it. Listener threads
// read Name, IsEnable and Host through the access decision, under the lists' read lock.
// Owned by FDomainList.

#include "core/ItemLists.h"
#include "net/DNSResolver.h"
#include "platform/ThreadSafe.h"

class TDomainResolver : public TItem {
public:
    TDomainResolver() = default;  // idle: Host empty, Last cleared
    ~TDomainResolver() override;
    TDomainResolver(const TDomainResolver&) = delete;
    TDomainResolver& operator=(const TDomainResolver&) = delete;

    // Back to idle: forgets the address and the time of the last lookup. No log line.
    void DoStop();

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
