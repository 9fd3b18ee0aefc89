#pragma once
// The conflicts a new or edited item must not have with the items that exist: a name
// equal in any letter case (every kind against every kind), a listening port on a
// clashing host (proxy servers and port mappers against each other), and an identical
// rule (access restrictions against each other). Main thread.

#include <string_view>

#include "registry/ItemKinds.h"

class NamedItem;

struct ConflictProbe {
    ItemKind Kind;
    std::string_view Name;
    // Proxy servers and port mappers: the listening host and port texts. Access
    // restrictions: the own host and port texts.
    std::string_view Host = {}, Port = {};
    // Access restrictions: the remote host and port texts.
    std::string_view RemHost = {}, RemPort = {};
    // The item being edited, which is no conflict of its own; null for a new item.
    const NamedItem* Self = nullptr;
};

// Walks the item's own kind first, then proxy servers, port mappers, domain resolvers and
// access restrictions, each in list order; reports the first conflict through ShowError
// and answers true.
bool reportConflict(const ConflictProbe& probe);
