#include "registry/ItemSettings.h"

#include <mutex>

#include "access/AccessRestriction.h"
#include "resolver/DomainResolver.h"

namespace D = ItemDefaults;
namespace L = ItemLimits;

DomainSettings::DomainSettings(const std::string& name, const std::string& isFour,
                               const std::string& isEnable, const std::string& wait)
    : Name(name),
      Wait(readBounded(wait, D::Wait, L::Wait)),
      IsEnable(ReadSwitch(isEnable, D::IsEnable)),
      IsFour(ReadSwitch(isFour, D::IsFour)) {}

void DomainSettings::AssignTo(TDomainResolver& item) const {
    std::unique_lock lock(ListsLock());
    item.IsEnable.SetValue(IsEnable);
    item.IsFour.SetValue(IsFour);
    item.Name.SetValue(Name);
    item.Wait.SetValue(Wait);
}

GridRow DomainSettings::Row() const {
    return {Name, kNoDomainHost, domainProtocolWord(IsFour), checkCell(IsEnable)};
}

AccessSettings::AccessSettings(const std::string& name, const std::string& ownHost,
                               const std::string& ownPort, const std::string& remHost,
                               const std::string& remPort, const std::string& isEnable,
                               const std::string& isAllow)
    : Name(name),
      OwnHost(ownHost),
      OwnPortText(ownPort),
      RemHost(remHost),
      RemPortText(remPort),
      OwnPort(readPort(ownPort)),
      RemPort(readPort(remPort)),
      IsEnable(ReadSwitch(isEnable, D::IsEnable)),
      IsAllow(ReadSwitch(isAllow, D::IsAllow)) {}

void AccessSettings::AssignTo(TAccessRestriction& item) const {
    item.Assign(Name, OwnHost, OwnPort, RemHost, RemPort, IsEnable, IsAllow);
}

GridRow AccessSettings::Row() const {
    return {
        Name, OwnHost, OwnPortText, RemHost, RemPortText, checkCell(IsAllow), checkCell(IsEnable)};
}
