#pragma once
// The four kinds of items as the core's routines tell them apart: the word their messages
// use, their list, and their grid. Main thread.

#include <string>

#include "core/ItemLists.h"

class TStringGrid;

enum class ItemKind { Proxy, Mapper, Domain, Access };

// "proxy server", "port mapper", "domain resolver", "access restriction".
const char* kindWord(ItemKind kind);
// The same with a capital first letter, to begin a message.
std::string kindWordCapital(ItemKind kind);
ItemList& kindList(ItemKind kind);
// The kind's item grid of the main window.
TStringGrid& kindGrid(ItemKind kind);

// "Requested <kind> not found: " + name, through ShowError.
void reportNotFound(ItemKind kind, const std::string& name);
// "This action requires selected <kind>", through ShowError.
void reportNoSelection(ItemKind kind);
