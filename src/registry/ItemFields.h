#pragma once
// One table per item kind lists the item's settings in the settings file's order: the
// file's key, the holder of the item it fills, how its text reads (default and bounds) and
// the grid column that shows it. Creation, editing, the settings file's reader and writer
// and the dialogs walk it, so a setting is added in one place. Main thread.

#include <cstdint>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "access/AccessRestriction.h"
#include "form/MainForm.h"
#include "mapper/PortMapper.h"
#include "platform/Readings.h"
#include "proxy/ProxyServer.h"
#include "registry/Conflicts.h"
#include "registry/Grids.h"
#include "registry/ItemKinds.h"
#include "registry/ItemTexts.h"
#include "resolver/DomainResolver.h"

// An item's values as texts, as the dialogs and the settings file hand them to the core:
// numbers as typed, switches "1" or "0", the encryption as its list index.
struct FieldTexts {
    std::string Name;
    std::map<std::string, std::string, std::less<>> Values;

    // The empty text for a key not given: the field takes its default.
    const std::string& operator[](std::string_view key) const;
    std::string& operator[](std::string_view key);
};

// How a field's text becomes its holder's value.
enum class Reading {
    Text,     // as given
    Host,     // as given; the settings file must name it, and is read in lower case
    Remote,   // as Host; an address goes to the holder, a domain resolver's name to Named
    Port,     // a port text the check routines passed; the settings file must name it
    Number,   // a whole number, or the default
    Bounded,  // a whole number, or the default, taken to the nearer bound of Range
    Switch,   // "0" off, another number on, or the default (0 or 1)
};

struct FieldSpec {
    const char* Key;
    Reading Read = Reading::Text;
    int32_t Default = 0;
    NumberRange Range = {};
};

// Settings several kinds share; Range is what the dialogs' number boxes allow.
namespace SharedFields {
inline constexpr FieldSpec Queue{"Queue", Reading::Bounded, 15, {1, 1000}};
inline constexpr FieldSpec Limit{"Limit", Reading::Bounded, 0, {0, 1000}};
inline constexpr FieldSpec Buffer{"Buffer", Reading::Bounded, 64, {16, 16384}};
inline constexpr FieldSpec Wait{"Wait", Reading::Bounded, 5, {1, 120}};
inline constexpr FieldSpec Secure{"Secure", Reading::Number, 0};
inline constexpr FieldSpec Enable{"Enable", Reading::Switch, 1};
}  // namespace SharedFields

inline constexpr int32_t kNoColumn = -1;

// One setting of an Item: its spec, its holder (one of Text, Number and Switch, as its
// reading has it) and its grid column, if it has one of its own.
template <class Item>
struct ItemField {
    constexpr ItemField(FieldSpec spec, TIdThreadSafeString Item::*holder,
                        int32_t column = kNoColumn)
        : Spec(spec), Text(holder), Column(column) {}
    constexpr ItemField(FieldSpec spec, TIdThreadSafeInteger Item::*holder,
                        int32_t column = kNoColumn)
        : Spec(spec), Number(holder), Column(column) {}
    constexpr ItemField(FieldSpec spec, TIdThreadSafeBoolean Item::*holder,
                        int32_t column = kNoColumn)
        : Spec(spec), Switch(holder), Column(column) {}
    // A remote host: the address's holder, and the holder and key of a resolver's name.
    constexpr ItemField(FieldSpec spec, TIdThreadSafeString Item::*address,
                        TIdThreadSafeString Item::*named, const char* namedKey,
                        int32_t column = kNoColumn)
        : Spec(spec), Text(address), Column(column), Named(named), NamedKey(namedKey) {}

    FieldSpec Spec;
    TIdThreadSafeString Item::*Text = nullptr;
    TIdThreadSafeInteger Item::*Number = nullptr;
    TIdThreadSafeBoolean Item::*Switch = nullptr;
    int32_t Column = kNoColumn;
    TIdThreadSafeString Item::*Named = nullptr;
    const char* NamedKey = nullptr;
};

template <class Item>
struct KindTable {
    ItemKind Kind;
    const char* Type;  // the settings file's "Type"
    std::span<const ItemField<Item>> Fields;
    // What a new or changed item must not clash with.
    ConflictProbe (*Probe)(const FieldTexts& texts);
    // The cells no one field fills, from the item as assigned.
    void (*OwnCells)(GridRow& row, const Item& item) = nullptr;
    // The kind's items have a traffic monitor row.
    bool Monitored = false;
    // The access decision reads the kind's items on listener threads: their settings
    // change as one step, under the lists' lock.
    bool ReadByDeciders = false;
    // The name is a domain name, which the settings file's reader takes in lower case.
    bool DomainName = false;
};

inline constexpr ItemField<TProxyServer> kProxyFields[] = {
    {{"Host", Reading::Host}, &TProxyServer::Host, ProxyColumn::Host},
    {{"Port", Reading::Port}, &TProxyServer::Port, ProxyColumn::Port},
    {{"User"}, &TProxyServer::User},
    {{"Pass"}, &TProxyServer::Pass},
    {SharedFields::Queue, &TProxyServer::Queue},
    {SharedFields::Limit, &TProxyServer::Limit},
    {SharedFields::Buffer, &TProxyServer::Buffer},
    {SharedFields::Wait, &TProxyServer::Wait},
    {{"Five", Reading::Switch, 1}, &TProxyServer::IsFive},
    {{"Four", Reading::Switch, 1}, &TProxyServer::IsFour},
    {{"HTTP", Reading::Switch, 0}, &TProxyServer::IsHTTP},
    {SharedFields::Secure, &TProxyServer::Secure},
    {SharedFields::Enable, &TProxyServer::IsEnable, ProxyColumn::Enable},
};
inline constexpr KindTable<TProxyServer> kProxyTable{
    .Kind = ItemKind::Proxy,
    .Type = "Proxy",
    .Fields = kProxyFields,
    .Probe = [](const FieldTexts& t) -> ConflictProbe {
        return {ItemKind::Proxy, t.Name, t["Host"], t["Port"]};
    },
    .OwnCells =
        [](GridRow& row, const TProxyServer& p) {
            row[ProxyColumn::Protocol] =
                proxyProtocolWord(p.IsFive.Value(), p.IsFour.Value(), p.IsHTTP.Value());
        },
    .Monitored = true,
};
// The texts of the proxy routines' arguments.
inline FieldTexts proxyTexts(const std::string& name, const std::string& host,
                             const std::string& port, const std::string& isFive,
                             const std::string& isFour, const std::string& isHTTP,
                             const std::string& user, const std::string& pass,
                             const std::string& secure, const std::string& isEnable,
                             const std::string& queue, const std::string& limit,
                             const std::string& buffer, const std::string& wait) {
    return {name,
            {{"Host", host},
             {"Port", port},
             {"User", user},
             {"Pass", pass},
             {"Queue", queue},
             {"Limit", limit},
             {"Buffer", buffer},
             {"Wait", wait},
             {"Five", isFive},
             {"Four", isFour},
             {"HTTP", isHTTP},
             {"Secure", secure},
             {"Enable", isEnable}}};
}

inline constexpr ItemField<TPortMapper> kMapperFields[] = {
    {{"OwnHost", Reading::Host}, &TPortMapper::OwnHost, MapperColumn::Host},
    {{"OwnPort", Reading::Port}, &TPortMapper::OwnPort, MapperColumn::Port},
    // A mapper that names a resolver holds that resolver's address of this run in MapHost:
    // the resolver's name is what it keeps.
    {{"MapHost", Reading::Remote}, &TPortMapper::MapHost, &TPortMapper::Domain, "Domain"},
    {{"MapPort", Reading::Port}, &TPortMapper::MapPort},
    {SharedFields::Queue, &TPortMapper::Queue},
    {SharedFields::Limit, &TPortMapper::Limit},
    {SharedFields::Buffer, &TPortMapper::Buffer},
    {SharedFields::Wait, &TPortMapper::Wait},
    {{"TCP", Reading::Switch, 1}, &TPortMapper::IsTCP},
    {{"UDP", Reading::Switch, 1}, &TPortMapper::IsUDP},
    {SharedFields::Secure, &TPortMapper::Secure},
    {SharedFields::Enable, &TPortMapper::IsEnable, MapperColumn::Enable},
};
inline constexpr KindTable<TPortMapper> kMapperTable{
    .Kind = ItemKind::Mapper,
    .Type = "Mapper",
    .Fields = kMapperFields,
    .Probe = [](const FieldTexts& t) -> ConflictProbe {
        return {ItemKind::Mapper, t.Name, t["OwnHost"], t["OwnPort"]};
    },
    .OwnCells =
        [](GridRow& row, const TPortMapper& m) {
            row[MapperColumn::Protocol] = mapperProtocolWord(m.IsTCP.Value(), m.IsUDP.Value());
        },
    .Monitored = true,
};
inline FieldTexts mapperTexts(const std::string& name, const std::string& ownHost,
                              const std::string& ownPort, const std::string& remHost,
                              const std::string& mapPort, const std::string& isTCP,
                              const std::string& isUDP, const std::string& secure,
                              const std::string& isEnable, const std::string& queue,
                              const std::string& limit, const std::string& buffer,
                              const std::string& wait) {
    return {name,
            {{"OwnHost", ownHost},
             {"OwnPort", ownPort},
             {"MapHost", remHost},
             {"MapPort", mapPort},
             {"Queue", queue},
             {"Limit", limit},
             {"Buffer", buffer},
             {"Wait", wait},
             {"TCP", isTCP},
             {"UDP", isUDP},
             {"Secure", secure},
             {"Enable", isEnable}}};
}

inline constexpr ItemField<TDomainResolver> kDomainFields[] = {
    {SharedFields::Wait, &TDomainResolver::Wait},
    {{"Four", Reading::Switch, 1}, &TDomainResolver::IsFour},
    {SharedFields::Enable, &TDomainResolver::IsEnable, DomainColumn::Enable},
};
inline constexpr KindTable<TDomainResolver> kDomainTable{
    .Kind = ItemKind::Domain,
    .Type = "Domain",
    .Fields = kDomainFields,
    .Probe = [](const FieldTexts& t) -> ConflictProbe {
        return {ItemKind::Domain, t.Name};
    },
    .OwnCells =
        [](GridRow& row, const TDomainResolver& d) {
            row[DomainColumn::Host] = kNoDomainHost;
            row[DomainColumn::Protocol] = domainProtocolWord(d.IsFour.Value());
        },
    .ReadByDeciders = true,
    .DomainName = true,
};
inline FieldTexts domainTexts(const std::string& name, const std::string& isFour,
                              const std::string& isEnable, const std::string& wait) {
    return {name, {{"Wait", wait}, {"Four", isFour}, {"Enable", isEnable}}};
}

inline constexpr ItemField<TAccessRestriction> kAccessFields[] = {
    {{"OwnHost", Reading::Host}, &TAccessRestriction::OwnHost, AccessColumn::OwnHost},
    {{"OwnPort", Reading::Port}, &TAccessRestriction::OwnPort, AccessColumn::OwnPort},
    {{"RemHost", Reading::Host}, &TAccessRestriction::RemHost, AccessColumn::RemHost},
    {{"RemPort", Reading::Port}, &TAccessRestriction::RemPort, AccessColumn::RemPort},
    {{"Allow", Reading::Switch, 1}, &TAccessRestriction::IsAllow, AccessColumn::Allow},
    {SharedFields::Enable, &TAccessRestriction::IsEnable, AccessColumn::Enable},
};
inline constexpr KindTable<TAccessRestriction> kAccessTable{
    .Kind = ItemKind::Access,
    .Type = "Access",
    .Fields = kAccessFields,
    .Probe = [](const FieldTexts& t) -> ConflictProbe {
        return {ItemKind::Access, t.Name, t["OwnHost"], t["OwnPort"], t["RemHost"], t["RemPort"]};
    },
    .ReadByDeciders = true,
};
inline FieldTexts accessTexts(const std::string& name, const std::string& ownHost,
                              const std::string& ownPort, const std::string& remHost,
                              const std::string& remPort, const std::string& isEnable,
                              const std::string& isAllow) {
    return {name,
            {{"OwnHost", ownHost},
             {"OwnPort", ownPort},
             {"RemHost", remHost},
             {"RemPort", remPort},
             {"Allow", isAllow},
             {"Enable", isEnable}}};
}

// Whether the kind's items run (start and stop); an access rule acts from the next client on.
template <class Item>
constexpr bool kRuns = requires(Item& item) {
    item.DoStart();
};

// Calls f with the kind's table and list.
template <class F>
decltype(auto) withKind(ItemKind kind, F&& f) {
    switch (kind) {
        case ItemKind::Proxy:
            return f(kProxyTable, FProxyList);
        case ItemKind::Mapper:
            return f(kMapperTable, FMapperList);
        case ItemKind::Domain:
            return f(kDomainTable, FDomainList);
        case ItemKind::Access:
            break;
    }
    return f(kAccessTable, FAccessList);
}
inline constexpr ItemKind kAllKinds[] = {ItemKind::Proxy, ItemKind::Mapper, ItemKind::Domain,
                                         ItemKind::Access};

// The field's text as the settings file holds it.
template <class Item>
std::string fieldText(const ItemField<Item>& field, const Item& item) {
    switch (field.Spec.Read) {
        case Reading::Remote:
            if (std::string named = (item.*field.Named).Value(); !named.empty()) return named;
            [[fallthrough]];
        case Reading::Text:
        case Reading::Host:
            return (item.*field.Text).Value();
        case Reading::Switch:
            return switchText((item.*field.Switch).Value());
        case Reading::Port:
        case Reading::Number:
        case Reading::Bounded:
            break;
    }
    return std::to_string((item.*field.Number).Value());
}

// The key the settings file names the field's text with.
template <class Item>
const char* fieldKey(const ItemField<Item>& field, const Item& item) {
    return field.Named && !(item.*field.Named).Value().empty() ? field.NamedKey : field.Spec.Key;
}

template <class Item>
void assignField(const ItemField<Item>& field, Item& item, const std::string& text) {
    const FieldSpec& spec = field.Spec;
    switch (spec.Read) {
        case Reading::Text:
        case Reading::Host:
            return (item.*field.Text).SetValue(text);
        case Reading::Remote: {
            RemoteHost remote = readRemoteHost(text);
            (item.*field.Text).SetValue(std::move(remote.MapHost));
            return (item.*field.Named).SetValue(std::move(remote.Domain));
        }
        case Reading::Port:
            return (item.*field.Number).SetValue(readPort(text));
        case Reading::Number:
            return (item.*field.Number).SetValue(readNumber(text, spec.Default));
        case Reading::Bounded:
            return (item.*field.Number).SetValue(readBounded(text, spec.Default, spec.Range));
        case Reading::Switch:
            return (item.*field.Switch).SetValue(readSwitch(text, spec.Default != 0));
    }
}

// Every setting of the item from the texts; a text not given takes its default.
template <class Item>
void assignFields(const KindTable<Item>& table, Item& item, const FieldTexts& texts) {
    std::unique_lock lock(listsLock(), std::defer_lock);
    if (table.ReadByDeciders) lock.lock();
    item.Name.SetValue(texts.Name);
    for (const ItemField<Item>& field : table.Fields)
        assignField(field, item, texts[field.Spec.Key]);
}

// The item's grid row after assignFields: a field's own cell shows its text as given, a
// switch as "Y" or "N".
template <class Item>
GridRow fieldsRow(const KindTable<Item>& table, const Item& item, const FieldTexts& texts) {
    GridRow row(static_cast<size_t>(kindGrid(table.Kind).ColumnCount()));
    row[kNameColumn] = texts.Name;
    for (const ItemField<Item>& field : table.Fields) {
        if (field.Column == kNoColumn) continue;
        row[static_cast<size_t>(field.Column)] =
            field.Switch ? checkCell((item.*field.Switch).Value()) : texts[field.Spec.Key];
    }
    if (table.OwnCells) table.OwnCells(row, item);
    return row;
}

// The texts of a new item's defaults.
FieldTexts defaultTexts(ItemKind kind);
// The texts of the kind's item at index, as a dialog shows them.
FieldTexts itemTexts(ItemKind kind, int32_t index);
