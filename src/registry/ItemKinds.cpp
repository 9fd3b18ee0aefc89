/*
 * Maps each item kind to the word its messages use, its item list and its main-window grid, and
 * builds the two shared error messages from that word through ShowError. Each switch only breaks
 * on Access, so Access and any value outside the four take the return after it.
 */
#include "registry/ItemKinds.h"

#include "core/Log.h"
#include "form/MainForm.h"

const char* kindWord(ItemKind kind) {
    switch (kind) {
        case ItemKind::Proxy:
            return "proxy server";
        case ItemKind::Mapper:
            return "port mapper";
        case ItemKind::Domain:
            return "domain resolver";
        case ItemKind::Access:
            break;
    }
    return "access restriction";
}

std::string kindWordCapital(ItemKind kind) {
    std::string word = kindWord(kind);
    // Subtracting 'a' and adding 'A' turns one small ASCII letter into its capital, so "port
    // mapper" becomes "Port mapper".
    word[0] = static_cast<char>(word[0] - 'a' + 'A');
    return word;
}

ItemList& kindList(ItemKind kind) {
    switch (kind) {
        case ItemKind::Proxy:
            return FProxyList;
        case ItemKind::Mapper:
            return FMapperList;
        case ItemKind::Domain:
            return FDomainList;
        case ItemKind::Access:
            break;
    }
    return FAccessList;
}

TStringGrid& kindGrid(ItemKind kind) {
    switch (kind) {
        case ItemKind::Proxy:
            return MainForm->ProxyStringGrid;
        case ItemKind::Mapper:
            return MainForm->MapperStringGrid;
        case ItemKind::Domain:
            return MainForm->DomainStringGrid;
        case ItemKind::Access:
            break;
    }
    return MainForm->AccessStringGrid;
}

void reportNotFound(ItemKind kind, const std::string& name) {
    ShowError(std::string("Requested ") + kindWord(kind) + " not found: " + name);
}

void reportNoSelection(ItemKind kind) {
    ShowError(std::string("This action requires selected ") + kindWord(kind));
}
