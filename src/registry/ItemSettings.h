#pragma once
// An item's settings read once from the texts a creation or an edit receives (the
// readings and defaults of ItemTexts.h), assigned to the item, and shown as its grid row.
// Main thread.

#include <cstdint>
#include <string>
#include <vector>

#include "registry/Grids.h"
#include "registry/ItemTexts.h"

class TPortMapper;
class TDomainResolver;
class TAccessRestriction;

struct MapperSettings {
    MapperSettings(const std::string& name, const std::string& ownHost, const std::string& ownPort,
                   const std::string& remHost, const std::string& mapPort, const std::string& isTCP,
                   const std::string& isUDP, const std::string& secure, const std::string& isEnable,
                   const std::string& queue, const std::string& limit, const std::string& buffer,
                   const std::string& wait);
    // The item must be stopped.
    void AssignTo(TPortMapper& item) const;
    GridRow Row() const;

    std::string Name, OwnHost, OwnPortText;
    RemoteHost Remote;
    int32_t OwnPort, MapPort, Secure, Queue, Limit, Buffer, Wait;
    bool IsEnable, IsTCP, IsUDP;
};

struct DomainSettings {
    DomainSettings(const std::string& name, const std::string& isFour, const std::string& isEnable,
                   const std::string& wait);
    // As one step for the access decision, which reads resolvers on listener threads.
    void AssignTo(TDomainResolver& item) const;
    GridRow Row() const;

    std::string Name;
    int32_t Wait;
    bool IsEnable, IsFour;
};

struct AccessSettings {
    AccessSettings(const std::string& name, const std::string& ownHost, const std::string& ownPort,
                   const std::string& remHost, const std::string& remPort,
                   const std::string& isEnable, const std::string& isAllow);
    // As one step for the access decision.
    void AssignTo(TAccessRestriction& item) const;
    GridRow Row() const;

    std::string Name, OwnHost, OwnPortText, RemHost, RemPortText;
    int32_t OwnPort, RemPort;
    bool IsEnable, IsAllow;
};
