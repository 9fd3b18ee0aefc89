/*
 * Reads an access restriction's settings once from its texts. The port texts are kept as typed for
 * the grid row and read as numbers for the item. Each switch is read with its ItemDefaults value
 * passed as the fallback.
 */
#include "registry/ItemSettings.h"

#include <mutex>

#include "access/AccessRestriction.h"

namespace D = ItemDefaults;
namespace L = ItemLimits;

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

// Ports appear as their texts, and the allow cell comes before the enable cell.
GridRow AccessSettings::Row() const {
    return {
        Name, OwnHost, OwnPortText, RemHost, RemPortText, checkCell(IsAllow), checkCell(IsEnable)};
}
