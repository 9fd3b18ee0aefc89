#pragma once
// One domain resolver: a domain name kept resolved to one IPv4 or IPv6 address.
//
// Threads: the main thread creates, looks up, stops and destroys it, and handles every
// answer. A re-lookup waits for its answer on a thread of its own, which uses only FDNS
// and the pending lookup; the main thread cancels and joins it before it touches either.
// Listener threads read Name, IsEnable and Host through the access decision, under the
// lists' read lock. Owned by FDomainList.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "core/ItemLists.h"
#include "net/DNSResolver.h"
#include "platform/ThreadSafe.h"

class TDomainResolver : public NamedItem {
public:
    TDomainResolver();  // idle: Host empty, Last cleared
    ~TDomainResolver() override;
    TDomainResolver(const TDomainResolver&) = delete;
    TDomainResolver& operator=(const TDomainResolver&) = delete;

    // Despite its name, starts nothing that keeps running: one lookup of Name through the
    // DNS server the main window names (a random built-in one for "0.0.0.0" or "::"),
    // blocking the main thread for up to Wait seconds. A new address becomes Host and goes
    // to OnNewHost; a failure keeps the old Host. Writes its own log lines; raises nothing.
    void DoStart();
    // Back to idle: forgets the address and the time of the last lookup. No log line.
    void DoStop();

    // The monitor's re-lookup, so that a silent DNS server holds no thread but its own.
    // StartLookup begins DoStart's lookup (Last, server and query set up here) on a
    // thread of its own and returns at once; nothing when one is under way already.
    void StartLookup();
    // Handles the answer of the re-lookup under way as DoStart handles its own, once it
    // has come: the same log lines, Host and OnNewHost. Answers whether it had come.
    bool FinishLookup();
    // A re-lookup was started and its answer not handled yet. DoStart, DoStop and the
    // destructor abandon it: its thread ends at once and is joined, its answer is dropped.
    bool LookupPending() const { return pending_ != nullptr; }

    // The core's hand-over of a changed address (NewDomainHost in registry/DomainHost.h):
    // resolver name, new address, whether the resolver had none before. The program plugs
    // it in at start-up; unset, a new address only reaches Host.
    static inline std::function<void(const std::string& name, const std::string& host, bool first)>
        OnNewHost;
    // The DNS server port of every lookup: 53; tests point it at a server of their own.
    static inline uint16_t LookupPort = 53;

protected:
    TIdDNSResolver FDNS;  // reused for every lookup of this item; a re-lookup's thread has it
    TIdThreadSafeString FHost;
    TIdThreadSafeDateTime FLast;

public:
    // Name (the domain, lower case) is the item's name, held by NamedItem.
    TIdThreadSafeInteger Wait;  // seconds to wait for an answer
    TIdThreadSafeBoolean IsEnable;
    TIdThreadSafeBoolean IsFour;  // A when set, AAAA otherwise (on a proxy: SOCKS 4)
    // Written only by the item's own lookup and stop. Host is dotted decimal for IPv4, and
    // eight groups of four lower-case hex digits for IPv6; empty while unresolved.
    const TIdThreadSafeString& Host = FHost;
    // When the last lookup began plus a random 0 to 59 seconds; cleared while idle.
    const TIdThreadSafeDateTime& Last = FLast;

private:
    struct PendingLookup;

    // Last, the server and FDNS for one lookup; answers the server.
    std::string beginLookup();
    void handleAnswer(const std::string& server, const std::exception_ptr& failure);
    void abandonLookup();

    std::unique_ptr<PendingLookup> pending_;
};
