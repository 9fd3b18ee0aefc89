// Creation of items: after the conflict walk, the new item joins its list with every
// setting set, gets its grid row (and a traffic monitor row), ends selected, and starts
// when the service runs and it is enabled.

#include <memory>

#include "access/AccessRestriction.h"
#include "form/MainForm.h"
#include "mapper/PortMapper.h"
#include "platform/MainThread.h"
#include "proxy/ProxyServer.h"
#include "registry/Conflicts.h"
#include "registry/ItemFields.h"
#include "registry/ItemSettings.h"
#include "registry/Items.h"
#include "resolver/DomainResolver.h"

namespace {

template <class Item, class Settings>
int32_t create(ItemKind kind, TItemListOf<Item>& list, const Settings& settings, bool monitored) {
    auto item = std::make_unique<Item>();
    settings.AssignTo(*item);
    Item& added = *item;
    const int32_t index = list.Add(std::move(item));
    if (monitored) appendMonitorRow(settings.Name);
    appendSelectedRow(kindGrid(kind), settings.Row());
    // The item logs whether it started.
    if (serviceRuns() && settings.IsEnable) StartItem(added);
    return index;
}

template <class Item>
int32_t create(const KindTable<Item>& table, TItemListOf<Item>& list, const FieldTexts& texts,
               bool monitored) {
    if (ReportConflict(table.Probe(texts))) return -1;
    auto item = std::make_unique<Item>();
    assignFields(table, *item, texts);
    Item& added = *item;
    const int32_t index = list.Add(std::move(item));
    if (monitored) appendMonitorRow(texts.Name);
    appendSelectedRow(kindGrid(table.Kind), fieldsRow(table, added, texts));
    // The item logs whether it started.
    if (serviceRuns() && added.IsEnable.Value()) StartItem(added);
    return index;
}

}  // namespace

int32_t NewProxyServer(const std::string& name, const std::string& host, const std::string& port,
                       const std::string& isFive, const std::string& isFour,
                       const std::string& isHTTP, const std::string& user, const std::string& pass,
                       const std::string& secure, const std::string& isEnable,
                       const std::string& queue, const std::string& limit,
                       const std::string& buffer, const std::string& wait) {
    return NewProxyServer(proxyTexts(name, host, port, isFive, isFour, isHTTP, user, pass, secure,
                                     isEnable, queue, limit, buffer, wait));
}

int32_t NewProxyServer(const FieldTexts& texts) {
    return create(kProxyTable, FProxyList, texts, true);
}

int32_t NewPortMapper(const std::string& name, const std::string& ownHost,
                      const std::string& ownPort, const std::string& remHost,
                      const std::string& mapPort, const std::string& isTCP,
                      const std::string& isUDP, const std::string& secure,
                      const std::string& isEnable, const std::string& queue,
                      const std::string& limit, const std::string& buffer,
                      const std::string& wait) {
    return NewPortMapper(mapperTexts(name, ownHost, ownPort, remHost, mapPort, isTCP, isUDP, secure,
                                     isEnable, queue, limit, buffer, wait));
}

int32_t NewPortMapper(const FieldTexts& texts) {
    return create(kMapperTable, FMapperList, texts, true);
}

int32_t NewDomainResolver(const std::string& name, const std::string& isFour,
                          const std::string& isEnable, const std::string& wait) {
    return NewDomainResolver(domainTexts(name, isFour, isEnable, wait));
}

int32_t NewDomainResolver(const FieldTexts& texts) {
    return create(kDomainTable, FDomainList, texts, false);
}

int32_t NewAccessRestriction(const std::string& AName, const std::string& AOwnHost,
                             const std::string& AOwnPort, const std::string& ARemHost,
                             const std::string& ARemPort, const std::string& AEnable,
                             const std::string& AAllow) {
    if (ReportConflict({ItemKind::Access, AName, AOwnHost, AOwnPort, ARemHost, ARemPort}))
        return -1;
    const AccessSettings settings(AName, AOwnHost, AOwnPort, ARemHost, ARemPort, AEnable, AAllow);
    // Deciding threads see the list without the rule or with all of it.
    MainThread::Synchronize([&] {
        auto rule = std::make_unique<TAccessRestriction>();
        settings.AssignTo(*rule);
        FAccessList.Add(std::move(rule));
    });
    const int32_t index = GetAccessRestriction(AName);
    if (index < 0) {
        reportNotFound(ItemKind::Access, AName);
        return -1;
    }
    // A rule acts from the next client on: nothing starts.
    appendSelectedRow(MainForm->AccessStringGrid, settings.Row());
    return index;
}
