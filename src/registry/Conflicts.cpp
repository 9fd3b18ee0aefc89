/*
 * Looks for an existing item that clashes with one being added or edited. A clash is the same name
 * in any list, the same listening address for proxies and port mappers, or the same four fields
 * for access rules. The probe's own kind is searched first, and the first clash found is shown as
 * an error.
 */
#include "registry/Conflicts.h"

#include <string>

#include "access/AccessRestriction.h"
#include "core/Address.h"
#include "core/Log.h"
#include "mapper/PortMapper.h"
#include "platform/Text.h"
#include "proxy/ProxyServer.h"
#include "registry/ItemTexts.h"

namespace {

// Only proxies and port mappers listen, so only they can clash on a port.
bool listens(ItemKind kind) { return kind == ItemKind::Proxy || kind == ItemKind::Mapper; }

// Ports are compared as texts: the other item's port in decimal against the text given.
bool samePort(int32_t port, std::string_view text) { return std::to_string(port) == text; }

bool portConflict(const ConflictProbe& probe, const std::string& host, int32_t port) {
    // A zero address on either side covers every address, so only two different non-zero hosts
    // keep the ports apart.
    if (!IsZeroIPv46(probe.Host) && !IsZeroIPv46(host) && probe.Host != host) return false;
    // Port 8080 matches "8080" but not "08080".
    return samePort(port, probe.Port);
}

// Whether the other item (of kind `other`) clashes with the probe beyond its name.
bool valueConflict(const ConflictProbe& probe, ItemKind other, NamedItem& item) {
    if (listens(probe.Kind) && other == ItemKind::Proxy) {
        auto& proxy = static_cast<TProxyServer&>(item);
        return portConflict(probe, proxy.Host.Value(), proxy.Port.Value());
    }
    if (listens(probe.Kind) && other == ItemKind::Mapper) {
        auto& mapper = static_cast<TPortMapper&>(item);
        return portConflict(probe, mapper.OwnHost.Value(), mapper.OwnPort.Value());
    }
    if (probe.Kind == ItemKind::Access && other == ItemKind::Access) {
        auto& rule = static_cast<TAccessRestriction&>(item);
        return rule.OwnHost.Equals(probe.Host) && samePort(rule.OwnPort.Value(), probe.Port) &&
               rule.RemHost.Equals(probe.RemHost) && samePort(rule.RemPort.Value(), probe.RemPort);
    }
    return false;
}

bool report(const char* what, ItemKind kind, const NamedItem& item) {
    ShowError(std::string("Specified ") + what + " conflicts with existing " + kindWord(kind) +
              ": " + item.Name.Value());
    return true;
}

}  // namespace

bool reportConflict(const ConflictProbe& probe) {
    // The probe's kind fills the first slot, and the other three follow in a fixed order.
    ItemKind order[4] = {probe.Kind};
    int n = 1;
    for (ItemKind kind : {ItemKind::Proxy, ItemKind::Mapper, ItemKind::Domain, ItemKind::Access})
        if (kind != probe.Kind) order[n++] = kind;

    for (const ItemKind kind : order) {
        const ItemList& list = kindList(kind);
        for (int32_t i = 0; i < list.Count(); ++i) {
            NamedItem* item = list.At(i);
            // Null slots and the probe's own item are skipped, so an edited item never clashes
            // with itself.
            if (!item || item == probe.Self) continue;
            // For each item the name is checked before the values, and the first clash ends the
            // search.
            if (item->Name.Read([&](std::string_view name) { return sameText(name, probe.Name); }))
                return report("name", kind, *item);
            if (valueConflict(probe, kind, *item)) return report("port", kind, *item);
        }
    }
    return false;
}
