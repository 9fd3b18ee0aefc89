// The check routines: a dialog's or the settings file's texts for a new or changed item,
// tested in a fixed order; only the first failure is reported.

#include "core/Address.h"
#include "core/Log.h"
#include "net/Sockets.h"
#include "platform/Readings.h"
#include "registry/ItemFields.h"
#include "registry/ItemKinds.h"
#include "registry/ItemTexts.h"
#include "registry/Items.h"

namespace {

constexpr std::string_view kReservedName = "quorvane";  // the settings file's main section

bool fail(const std::string& message) {
    ShowError(message);
    return false;
}

bool isBlank(std::string_view name) {
    for (const char c : name)
        if (static_cast<unsigned char>(c) > ' ') return false;
    return true;
}

// The settings file holds a text only as typed when it has no control character: a line
// break would end its line, and the load strips the others from a line's ends.
bool hasControl(std::string_view text) {
    for (const char c : text)
        if (static_cast<unsigned char>(c) < ' ' || c == '\x7F') return true;
    return false;
}

// Tests 1 and 2, common to every kind, and whether the name survives a save and a load;
// the load trims blanks, so "Web " would come back as "Web".
bool checkName(ItemKind kind, const std::string& name) {
    if (isBlank(name)) return fail(kindWordCapital(kind) + " name not specified");
    if (lowerCase(name) == kReservedName)
        return fail(kindWordCapital(kind) + " name is reserved: " + name);
    if (hasControl(name) || name.front() == ' ' || name.back() == ' ')
        return fail(std::string("Invalid ") + kindWord(kind) + " name specified: " + name);
    return true;
}

bool checkOwnHost(ItemKind kind, const std::string& host) {
    if (IsIPv46(host)) return true;
    return fail(std::string("Invalid ") + kindWord(kind) + " IP address specified: " + host);
}

bool checkRemoteHost(ItemKind kind, const std::string& host) {
    if (!host.empty() && !hasControl(host)) return true;
    return fail(std::string("Invalid ") + kindWord(kind) +
                " IP address or domain specified: " + host);
}

bool failPort(ItemKind kind, const std::string& port) {
    return fail(std::string("Invalid ") + kindWord(kind) + " port number specified: " + port);
}

bool checkPort(ItemKind kind, const std::string& port) {
    // Access rules read port 0 as any port.
    return IsPortRange(port, kind == ItemKind::Access) || failPort(kind, port);
}

// A mapper must not forward to its own listening address and port: every connection
// would come back to it, each making another.
bool checkNotOwnAddress(const std::string& ownHost, const std::string& ownPort,
                        const std::string& remHost, const std::string& remPort) {
    const int32_t port = readInt32(remPort).value_or(0);
    if (!IsIPv46(remHost) || port != readInt32(ownPort).value_or(0)) return true;
    const auto family = [](const std::string& host) {
        return IsIPv6(host) ? TIdIPVersion::Id_IPv6 : TIdIPVersion::Id_IPv4;
    };
    const TIdSocketHandle own{ownHost, static_cast<uint16_t>(port), family(ownHost)};
    sockaddr_storage remote;
    socklen_t length;
    if (!netdetail::makeAddress(remHost, own.Port, family(remHost), remote, length) ||
        !netdetail::reachesListener(own, reinterpret_cast<const sockaddr*>(&remote)))
        return true;
    return failPort(ItemKind::Mapper, remPort);
}

bool checkRule(ItemKind kind, const std::string& name, const std::string& ownHost,
               const std::string& ownPort, const std::string& remHost, const std::string& remPort) {
    return checkName(kind, name) && checkOwnHost(kind, ownHost) && checkRemoteHost(kind, remHost) &&
           checkPort(kind, ownPort) && checkPort(kind, remPort);
}

}  // namespace

bool CheckProxyServer(const std::string& name, const std::string& host, const std::string& port,
                      const std::string& user, const std::string& pass) {
    constexpr ItemKind kind = ItemKind::Proxy;
    if (!(checkName(kind, name) && checkOwnHost(kind, host) && checkPort(kind, port))) return false;
    // The message leaves the secret out.
    if (hasControl(user)) return fail("Invalid proxy server user name specified");
    if (hasControl(pass)) return fail("Invalid proxy server password specified");
    return true;
}

bool CheckPortMapper(const std::string& name, const std::string& ownHost,
                     const std::string& ownPort, const std::string& remHost,
                     const std::string& remPort) {
    return checkRule(ItemKind::Mapper, name, ownHost, ownPort, remHost, remPort) &&
           checkNotOwnAddress(ownHost, ownPort, remHost, remPort);
}

bool CheckDomainResolver(const std::string& name) {
    constexpr ItemKind kind = ItemKind::Domain;
    if (!checkName(kind, name)) return false;
    if (IsIPv46(name)) return fail("Invalid domain resolver name specified: " + name);
    return true;
}

bool CheckAccessRestriction(const std::string& name, const std::string& ownHost,
                            const std::string& ownPort, const std::string& remHost,
                            const std::string& remPort) {
    return checkRule(ItemKind::Access, name, ownHost, ownPort, remHost, remPort);
}

bool checkItem(ItemKind kind, const FieldTexts& t) {
    switch (kind) {
        case ItemKind::Proxy:
            return CheckProxyServer(t.Name, t["Host"], t["Port"], t["User"], t["Pass"]);
        case ItemKind::Mapper:
            return CheckPortMapper(t.Name, t["OwnHost"], t["OwnPort"], t["MapHost"], t["MapPort"]);
        case ItemKind::Domain:
            return CheckDomainResolver(t.Name);
        case ItemKind::Access:
            break;
    }
    return CheckAccessRestriction(t.Name, t["OwnHost"], t["OwnPort"], t["RemHost"], t["RemPort"]);
}
