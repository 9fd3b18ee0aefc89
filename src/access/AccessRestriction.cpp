/*
 * Decides whether a client may reach an item by walking the access rules in list order under the
 * lists' read lock. The first enabled rule whose four settings all match gives the answer, and
 * when no rule matches the client is admitted. A rule's remote host matches either as an address
 * or through a domain resolver's current address. IPv6 texts are compared by their parsed bytes,
 * so differing spellings of one address agree.
 */
#include "access/AccessRestriction.h"

#include <arpa/inet.h>

#include <cstring>
#include <mutex>

#include "core/Address.h"
#include "resolver/DomainResolver.h"

namespace {

// Parses an IPv6 text without allocating; false when it is not one.
bool parseIPv6(std::string_view text, unsigned char (&out)[16]) {
    // A text that cannot fit with its terminator is longer than any IPv6 text, so it is refused
    // before the copy.
    char z[INET6_ADDRSTRLEN];
    if (text.size() >= sizeof z) return false;
    std::memcpy(z, text.data(), text.size());
    z[text.size()] = '\0';
    return inet_pton(AF_INET6, z, out) == 1;
}

bool sameAddress(std::string_view a, std::string_view b) {
    if (a.empty()) return false;  // an unresolved resolver matches no one
    if (a == b) return true;
    unsigned char x[16], y[16];
    // Compared as bytes when both parse: "0:0:0:0:0:0:0:1" and "::1" differ as text but give the
    // same 16 bytes.
    return parseIPv6(a, x) && parseIPv6(b, y) && std::memcmp(x, y, sizeof x) == 0;
}

// Each setting is read once, so a rule is judged on one reading of it.
bool ruleMatches(const TAccessRestriction& rule, std::string_view OwnHost, std::string_view RemHost,
                 int32_t OwnPort, int32_t RemPort) {
    if (!rule.OwnHost.Read([&](std::string_view h) { return IsZeroIPv46(h) || h == OwnHost; }))
        return false;
    // A zero port in the rule matches any port, so with OwnPort 0 only the hosts and RemPort
    // decide.
    if (const int32_t port = rule.OwnPort.Value(); port != 0 && port != OwnPort) return false;
    if (!rule.RemHost.Read(
            [&](std::string_view h) { return IsZeroIPv46(h) || AccessDomainHost(h, RemHost); }))
        return false;
    const int32_t port = rule.RemPort.Value();
    return port == 0 || port == RemPort;
}

}  // namespace

void TAccessRestriction::Assign(std::string name, std::string ownHost, int32_t ownPort,
                                std::string remHost, int32_t remPort, bool isEnable, bool isAllow) {
    std::unique_lock lock(listsLock());
    Name.SetValue(std::move(name));
    OwnHost.SetValue(std::move(ownHost));
    OwnPort.SetValue(ownPort);
    RemHost.SetValue(std::move(remHost));
    RemPort.SetValue(remPort);
    IsEnable.SetValue(isEnable);
    IsAllow.SetValue(isAllow);
}

bool HaveAccess(std::string_view OwnHost, std::string_view RemHost, int32_t OwnPort,
                int32_t RemPort) {
    // An item bound to one address always admits that address, such as the machine itself.
    if (RemHost == OwnHost) return true;

    const auto lock = readLock();
    for (int32_t i = 0; i < FAccessList.Count(); ++i) {
        const TAccessRestriction* rule = FAccessList[i];
        if (!rule || !rule->IsEnable.Value()) continue;
        // The first match wins: a refusing rule listed before an admitting one for the same client
        // decides.
        if (ruleMatches(*rule, OwnHost, RemHost, OwnPort, RemPort)) return rule->IsAllow.Value();
    }
    return true;
}

bool AccessDomainHost(std::string_view Host, std::string_view Address) {
    if (IsIPv46(Host)) return sameAddress(Host, Address);
    const int32_t i = GetDomainResolver(Host);
    if (i < 0) return false;
    const TDomainResolver* resolver = FDomainList[i];
    return resolver->IsEnable.Value() &&
           resolver->Host.Read([&](std::string_view h) { return sameAddress(h, Address); });
}
