#pragma once
// An item's settings read once from the texts a creation or an edit receives (the
// readings and defaults of ItemTexts.h), assigned to the item, and shown as its grid row.
// Main thread.

#include <cstdint>
#include <string>
#include <vector>

#include "registry/Grids.h"
#include "registry/ItemTexts.h"

class TAccessRestriction;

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
