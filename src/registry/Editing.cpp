// Editing and the check-cell toggles: an item, its grid row, its traffic monitor row and
// its running state change together. While the service runs, an enabled proxy server,
// port mapper or domain resolver is stopped before the change and started after it; an
// access rule changes in one step against the deciding threads and acts from the next
// client on.

#include "access/AccessRestriction.h"
#include "core/Log.h"
#include "core/QuorBase.h"
#include "form/MainForm.h"
#include "mapper/PortMapper.h"
#include "proxy/ProxyServer.h"
#include "registry/Conflicts.h"
#include "registry/ItemFields.h"
#include "registry/Items.h"
#include "resolver/DomainResolver.h"

namespace {

// Looks the item up by its old name, runs the conflict walk with the item itself excluded, and
// requires a selected grid row, all before anything changes; if any of these fails, it reports
// once and answers false with the item untouched. The row rewritten is the selected one, not one
// found by name, so the caller must have the edited item's row selected.
template <class Item>
bool edit(const KindTable<Item>& table, ItemListOf<Item>& list, const std::string& oldName,
          const FieldTexts& texts) {
    const ItemKind kind = table.Kind;
    const int32_t index = list.IndexOf(oldName);
    if (index < 0) {
        reportNotFound(kind, oldName);
        return false;
    }
    Item& item = *list[index];
    ConflictProbe probe = table.Probe(texts);
    probe.Self = &item;
    if (reportConflict(probe)) return false;
    TStringGrid& grid = kindGrid(kind);
    const int32_t row = grid.Selected();
    if (row < 0) {
        reportNoSelection(kind);
        return false;
    }

    if constexpr (kRuns<Item>) {
        // The stop happens while the item still holds its old settings, before assignFields
        // replaces them; an item that is disabled, or idle because the service is off, is left as
        // it is.
        if (serviceRuns() && item.IsEnable.Value()) item.DoStop();
    }
    assignFields(table, item, texts);  // under the lists' lock where deciding threads read
    // The monitor row is found by the old name, takes the new name, and its counters restart at
    // zero.
    if (table.Monitored) resetMonitorRow(oldName, texts.Name);
    writeRow(grid, row, fieldsRow(table, item, texts));
    if constexpr (kRuns<Item>) {
        // A failed start is the item's own log line, not a failure of the edit.
        if (serviceRuns() && item.IsEnable.Value()) startItem(item);
    }
    return true;
}

// Uses the SaveSettings hook when one is set, and otherwise writes the settings file directly.
void saveAfterToggle() {
    if (SaveSettings)
        SaveSettings();
    else
        saveSettingsFile();
}

// Flips one switch of the item on the selected row: the item is found by the name in that row, its
// grid cell turns from Y to N or from anything else to Y, and the holder is inverted from its own
// value rather than set from the cell. Without a selected row or an item of that name, it reports
// and changes nothing.
template <class Item>
void toggle(ItemKind kind, ItemListOf<Item>& list, int32_t column,
            TIdThreadSafeBoolean Item::*flag) {
    TStringGrid& grid = kindGrid(kind);
    const int32_t row = grid.Selected();
    if (row < 0) return reportNoSelection(kind);
    const std::string name = grid.Cells(kNameColumn, row);
    const int32_t index = list.IndexOf(name);
    if (index < 0) return reportNotFound(kind, name);
    Item& item = *list[index];

    grid.SetCells(column, row, grid.Cells(column, row) == "Y" ? "N" : "Y");
    // Monitored kinds reset their monitor row under the same name, since the toggle stops or
    // starts the item.
    if (kindMonitored(kind)) resetMonitorRow(name, name);
    auto invert = [&] { (item.*flag).SetValue(!(item.*flag).Value()); };
    if constexpr (kRuns<Item>) {
        // stopped records whether the item was running under its old switch value, while the start
        // check after the inversion reads the new one. For example, an enabled item toggled off
        // while the service runs: stopped is true, DoStop runs, IsEnable becomes false, and no
        // start follows; toggled back on, stopped is false and the item starts.
        const bool stopped = serviceRuns() && item.IsEnable.Value();
        if (stopped) item.DoStop();
        invert();
        if (serviceRuns() && item.IsEnable.Value()) startItem(item);
        // A stopped resolver has forgotten its address; its row says so, as after an edit.
        if (stopped && kind == ItemKind::Domain)
            grid.SetCells(DomainColumn::Host, row, kNoDomainHost);
    } else {
        // Access rules never run, so the switch flips in place; holding the lists' lock makes a
        // deciding thread see it either before or after the flip, never during it.
        std::lock_guard lock(listsLock());  // deciding threads read the rule's switch
        invert();
    }
    // Every toggle is saved at once, whereas edit leaves saving to its caller.
    saveAfterToggle();
}

}  // namespace

// Dispatches to edit with the kind's table and list; the Edit routines below only gather their
// arguments into FieldTexts for it.
bool changeItem(ItemKind kind, const std::string& oldName, const FieldTexts& texts) {
    return withKind(
        kind, [&](const auto& table, auto& list) { return edit(table, list, oldName, texts); });
}

bool EditProxyServer(const std::string& oldName, const std::string& name, const std::string& host,
                     const std::string& port, const std::string& isFive, const std::string& isFour,
                     const std::string& isHTTP, const std::string& user, const std::string& pass,
                     const std::string& secure, const std::string& isEnable,
                     const std::string& queue, const std::string& limit, const std::string& buffer,
                     const std::string& wait) {
    // The argument order differs from the settings file's order; proxyTexts pairs each text with
    // its key.
    return changeItem(ItemKind::Proxy, oldName,
                      proxyTexts(name, host, port, isFive, isFour, isHTTP, user, pass, secure,
                                 isEnable, queue, limit, buffer, wait));
}

bool EditPortMapper(const std::string& oldName, const std::string& name, const std::string& ownHost,
                    const std::string& ownPort, const std::string& remHost,
                    const std::string& mapPort, const std::string& isTCP, const std::string& isUDP,
                    const std::string& secure, const std::string& isEnable,
                    const std::string& queue, const std::string& limit, const std::string& buffer,
                    const std::string& wait) {
    // remHost goes under the MapHost key, where assignField splits it into an address or a
    // resolver's name.
    return changeItem(ItemKind::Mapper, oldName,
                      mapperTexts(name, ownHost, ownPort, remHost, mapPort, isTCP, isUDP, secure,
                                  isEnable, queue, limit, buffer, wait));
}

bool EditDomainResolver(const std::string& oldName, const std::string& name,
                        const std::string& isFour, const std::string& isEnable,
                        const std::string& wait) {
    return changeItem(ItemKind::Domain, oldName, domainTexts(name, isFour, isEnable, wait));
}

bool EditAccessRestriction(const std::string& oldName, const std::string& AName,
                           const std::string& AOwnHost, const std::string& AOwnPort,
                           const std::string& ARemHost, const std::string& ARemPort,
                           const std::string& AEnable, const std::string& AAllow) {
    return changeItem(ItemKind::Access, oldName,
                      accessTexts(AName, AOwnHost, AOwnPort, ARemHost, ARemPort, AEnable, AAllow));
}

// Each toggle routine acts on the selected row of its kind's grid; access restrictions have two,
// one per switch column.
void EnableProxyServer() {
    toggle(ItemKind::Proxy, FProxyList, ProxyColumn::Enable, &TProxyServer::IsEnable);
}

void EnablePortMapper() {
    toggle(ItemKind::Mapper, FMapperList, MapperColumn::Enable, &TPortMapper::IsEnable);
}

void EnableDomainResolver() {
    toggle(ItemKind::Domain, FDomainList, DomainColumn::Enable, &TDomainResolver::IsEnable);
}

void EnableAccessRestriction() {
    toggle(ItemKind::Access, FAccessList, AccessColumn::Enable, &TAccessRestriction::IsEnable);
}

void AllowAccessRestriction() {
    toggle(ItemKind::Access, FAccessList, AccessColumn::Allow, &TAccessRestriction::IsAllow);
}
