/*
 * Lists the machine's addresses for the dialogs' host choices through a replaceable stack object
 * that GStack points to. Family support is probed by opening a datagram socket, and the interface
 * addresses come from getifaddrs as inet_ntop texts. LocalHostList fills the list inside one
 * BeginUpdate and EndUpdate pair. For each supported family it adds the wildcard, the loopback and
 * the interface addresses.
 */
#include "core/LocalHosts.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <system_error>

#include "core/Address.h"
#include "core/Log.h"

namespace {

bool canOpen(int family) {
    // A family whose datagram socket cannot be opened counts as unsupported; the probe socket is
    // closed at once.
    int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

TIdStack defaultStack;

}  // namespace

TIdStack* GStack = &defaultStack;

bool TIdStack::SupportsIPv4() const { return canOpen(AF_INET); }
bool TIdStack::SupportsIPv6() const { return canOpen(AF_INET6); }

std::vector<LocalAddress> TIdStack::GetLocalAddressList() const {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) throw std::system_error(errno, std::generic_category());
    std::vector<LocalAddress> out;
    for (ifaddrs* a = list; a; a = a->ifa_next) {
        // Entries without an address, or of families other than IPv4 and IPv6, are skipped.
        if (!a->ifa_addr) continue;
        char text[INET6_ADDRSTRLEN] = {};
        const int family = a->ifa_addr->sa_family;
        const void* raw = nullptr;
        if (family == AF_INET)
            raw = &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr;
        else if (family == AF_INET6)
            raw = &reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr;
        else
            continue;
        if (::inet_ntop(family, raw, text, sizeof text)) out.push_back({text, family});
    }
    ::freeifaddrs(list);
    return out;
}

bool LocalHostList(TStrings& list, bool noZero) {
    list.BeginUpdate();
    try {
        list.Clear();
        const std::vector<LocalAddress> addresses = GStack->GetLocalAddressList();
        auto addFamily = [&](int family, const char* zero, const char* loopback,
                             bool (*test)(std::string_view)) {
            if (!noZero) list.Add(zero);
            list.Add(loopback);
            for (const LocalAddress& a : addresses) {
                if (a.Family != family) continue;
                std::string text = a.Address;
                // IPv6 texts are lowercased, so one address has one spelling for the test and the
                // duplicate check.
                if (family == AF_INET6)
                    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
                        return static_cast<char>(std::tolower(c));
                    });
                if (test(text) && list.IndexOf(text) < 0) list.Add(std::move(text));
            }
        };
        if (GStack->SupportsIPv4()) addFamily(AF_INET, "0.0.0.0", "127.0.0.1", IsIPv4);
        if (GStack->SupportsIPv6()) addFamily(AF_INET6, "::", "::1", IsIPv6);
    } catch (const std::exception& e) {
        // EndUpdate runs before ShowError, so the list is not left inside an update.
        list.EndUpdate();
        ShowError(std::string("Unable to get local address list: ") + e.what());
        return false;
    }
    list.EndUpdate();
    return true;
}
