#pragma once
// The machine's local addresses for the dialogs' host lists. Main thread only.

#include <string>
#include <vector>

#include "platform/Strings.h"

struct LocalAddress {
    std::string Address;
    int Family;  // AF_INET or AF_INET6
};

// The socket layer's view of the machine; tests substitute their own through GStack.
class TIdStack {
public:
    virtual ~TIdStack() = default;
    virtual bool SupportsIPv4() const;
    virtual bool SupportsIPv6() const;
    // Throws on failure.
    virtual std::vector<LocalAddress> GetLocalAddressList() const;
};

extern TIdStack* GStack;

// Fills list with the wildcards (unless noZero), the loopbacks and every local address,
// IPv4 first, each once. A failure is reported through ShowError and answers false; list
// then keeps what was added before it.
bool LocalHostList(TStrings& list, bool noZero);
