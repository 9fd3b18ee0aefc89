#include "registry/ItemSettings.h"

#include <mutex>

#include "access/AccessRestriction.h"
#include "mapper/PortMapper.h"
#include "resolver/DomainResolver.h"

namespace D = ItemDefaults;
namespace L = ItemLimits;

MapperSettings::MapperSettings(const std::string& name, const std::string& ownHost,
                               const std::string& ownPort, const std::string& remHost,
                               const std::string& mapPort, const std::string& isTCP,
                               const std::string& isUDP, const std::string& secure,
                               const std::string& isEnable, const std::string& queue,
                               const std::string& limit, const std::string& buffer,
                               const std::string& wait)
    : Name(name),
      OwnHost(ownHost),
      OwnPortText(ownPort),
      Remote(readRemoteHost(remHost)),
      OwnPort(readPort(ownPort)),
      MapPort(readPort(mapPort)),
      Secure(ReadNumber(secure, D::Secure)),
      Queue(readBounded(queue, D::Queue, L::Queue)),
      Limit(readBounded(limit, D::Limit, L::Limit)),
      Buffer(readBounded(buffer, D::Buffer, L::Buffer)),
      Wait(readBounded(wait, D::Wait, L::Wait)),
      IsEnable(ReadSwitch(isEnable, D::IsEnable)),
      IsTCP(ReadSwitch(isTCP, D::IsTCP)),
      IsUDP(ReadSwitch(isUDP, D::IsUDP)) {}

void MapperSettings::AssignTo(TPortMapper& item) const {
    item.IsEnable.SetValue(IsEnable);
    item.IsTCP.SetValue(IsTCP);
    item.IsUDP.SetValue(IsUDP);
    item.Name.SetValue(Name);
    item.OwnHost.SetValue(OwnHost);
    item.OwnPort.SetValue(OwnPort);
    item.MapHost.SetValue(Remote.MapHost);
    item.Domain.SetValue(Remote.Domain);
    item.MapPort.SetValue(MapPort);
    item.Queue.SetValue(Queue);
    item.Limit.SetValue(Limit);
    item.Buffer.SetValue(Buffer);
    item.Wait.SetValue(Wait);
    item.Secure.SetValue(Secure);
}

GridRow MapperSettings::Row() const {
    return {Name, OwnHost, OwnPortText, mapperProtocolWord(IsTCP, IsUDP), checkCell(IsEnable)};
}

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
