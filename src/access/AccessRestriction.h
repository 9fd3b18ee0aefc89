#pragma once
// Access rules and the access decision every accepted client and datagram passes.
//
// Threads: rules are created, changed and destroyed on the main thread; HaveAccess runs
// on every listener thread and on the main thread. The decision reads FAccessList and
// FDomainList under the lists' read lock, and a change of several settings of a rule
// happens under the write lock (Assign), so a decision sees a rule as it was or as it
// becomes. Owned by FAccessList.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/ItemLists.h"
#include "platform/ThreadSafe.h"

class TAccessRestriction : public NamedItem {
public:
    TAccessRestriction() = default;  // empty texts, zero ports, disabled, refusing
    TAccessRestriction(const TAccessRestriction&) = delete;
    TAccessRestriction& operator=(const TAccessRestriction&) = delete;

    // Name is held by NamedItem.
    // The listening host of the items the rule applies to; "0.0.0.0" or "::" for any.
    TIdThreadSafeString OwnHost;
    // The client's address or a domain resolver's name; "0.0.0.0" or "::" for any client.
    TIdThreadSafeString RemHost;
    TIdThreadSafeInteger OwnPort;  // 0 for any
    TIdThreadSafeInteger RemPort;  // 0 for any
    TIdThreadSafeBoolean IsEnable;
    TIdThreadSafeBoolean IsAllow;

    // Sets all seven settings as one step for the decision. Main thread only, and not
    // while holding readLock(). A single setting may be written through its holder.
    void Assign(std::string name, std::string ownHost, int32_t ownPort, std::string remHost,
                int32_t remPort, bool isEnable, bool isAllow);
};

// True admits the client. OwnHost and OwnPort are the item's configured listening host and
// port, RemHost and RemPort the client's address and port as the socket reports them.
// Takes the lists' read lock, so a thread holding that lock must not call it; allocates
// nothing.
bool HaveAccess(std::string_view OwnHost, std::string_view RemHost, int32_t OwnPort,
                int32_t RemPort);

// Whether a rule's remote host Host (an address, or a domain resolver's name) stands for
// the client address Address. Two IPv6 texts match when they designate the same address,
// as a resolver spells its address out in full while sockets shorten theirs. Call under
// readLock() or on the main thread.
bool AccessDomainHost(std::string_view Host, std::string_view Address);
