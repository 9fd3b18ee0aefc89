// Creation of items: after the conflict walk, the new item joins its list with every
// setting set, gets its grid row (and a traffic monitor row), ends selected, and starts
// when the service runs and it is enabled.

#include <memory>

#include "registry/ItemFields.h"
#include "registry/Items.h"

namespace {

template <class Item>
int32_t create(const KindTable<Item>& table, ItemListOf<Item>& list, const FieldTexts& texts) {
    if (reportConflict(table.Probe(texts))) return -1;
    // Filled before it joins the list: deciding threads see the list without the item or
    // with all of it (Add takes the lists' lock).
    auto item = std::make_unique<Item>();
    assignFields(table, *item, texts);
    Item& added = *item;
    const int32_t index = list.Add(std::move(item));
    if (table.Monitored) appendMonitorRow(texts.Name);
    appendSelectedRow(kindGrid(table.Kind), fieldsRow(table, added, texts));
    // The item logs whether it started.
    if constexpr (kRuns<Item>) {
        if (serviceRuns() && added.IsEnable.Value()) startItem(added);
    }
    return index;
}

}  // namespace

int32_t createItem(ItemKind kind, const FieldTexts& texts) {
    return withKind(kind,
                    [&texts](const auto& table, auto& list) { return create(table, list, texts); });
}

int32_t NewProxyServer(const std::string& name, const std::string& host, const std::string& port,
                       const std::string& isFive, const std::string& isFour,
                       const std::string& isHTTP, const std::string& user, const std::string& pass,
                       const std::string& secure, const std::string& isEnable,
                       const std::string& queue, const std::string& limit,
                       const std::string& buffer, const std::string& wait) {
    return createItem(ItemKind::Proxy,
                      proxyTexts(name, host, port, isFive, isFour, isHTTP, user, pass, secure,
                                 isEnable, queue, limit, buffer, wait));
}

int32_t NewPortMapper(const std::string& name, const std::string& ownHost,
                      const std::string& ownPort, const std::string& remHost,
                      const std::string& mapPort, const std::string& isTCP,
                      const std::string& isUDP, const std::string& secure,
                      const std::string& isEnable, const std::string& queue,
                      const std::string& limit, const std::string& buffer,
                      const std::string& wait) {
    return createItem(ItemKind::Mapper,
                      mapperTexts(name, ownHost, ownPort, remHost, mapPort, isTCP, isUDP, secure,
                                  isEnable, queue, limit, buffer, wait));
}

int32_t NewDomainResolver(const std::string& name, const std::string& isFour,
                          const std::string& isEnable, const std::string& wait) {
    return createItem(ItemKind::Domain, domainTexts(name, isFour, isEnable, wait));
}

int32_t NewAccessRestriction(const std::string& AName, const std::string& AOwnHost,
                             const std::string& AOwnPort, const std::string& ARemHost,
                             const std::string& ARemPort, const std::string& AEnable,
                             const std::string& AAllow) {
    return createItem(ItemKind::Access,
                      accessTexts(AName, AOwnHost, AOwnPort, ARemHost, ARemPort, AEnable, AAllow));
}
