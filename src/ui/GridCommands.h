#pragma once
// The main window's commands on its four item grids, and the four item dialogs they open.
//
// Threads: main thread only. The commands find an item by the name in column 0 of the
// grid's selected row, never by the row's position.
//
// The window's handlers and the commands they run, per grid (Proxy, Mapper, Domain,
// Access): New<Kind>ButtonClick, <Kind>StringGridHeaderClick and On<Kind>NewClick (a
// double-click off the cells) run New; Edit<Kind>ButtonClick and
// <Kind>StringGridCellDblClick run Edit; Delete<Kind>ButtonClick runs Delete;
// Drop<Kind>ButtonClick (proxy servers and port mappers) runs Drop;
// <Kind>StringGridCellClick runs the toggle of a check column; <Kind>StringGridSelChanged
// sets the buttons' states.

#include <cstdint>
#include <string>

#include "form/MainForm.h"
#include "registry/ItemKinds.h"
#include "ui/AccessDialog.h"
#include "ui/DomainDialog.h"
#include "ui/MapperDialog.h"
#include "ui/ProxyDialog.h"

// The four dialogs, created after the main window and kept for the program's life; while
// they live, ProxyDialog, MapperDialog, DomainDialog and AccessDialog point at them.
struct ItemDialogs {
    explicit ItemDialogs(TMainForm& form) : Mapper(form), Proxy(form), Access(form), Domain(form) {}
    TMapperDialog Mapper;
    TProxyDialog Proxy;
    TAccessDialog Access;
    TDomainDialog Domain;
};

// Connects the commands to the form's item grids and buttons, and the Drop buttons to the
// running state. The dialogs must exist before a command runs.
void installGridCommands(TMainForm& form);

// The commands themselves, as the handlers run them.
// New: the kind's dialog, shown for a new item with the proposed name.
void newCommand(TMainForm& form, ItemKind kind);
// Edit: the kind's dialog, filled from the selected row's item.
void editCommand(TMainForm& form, ItemKind kind);
// Delete: the selected row's item destroyed (stopped first when it runs), its rows removed
// and the settings file written; "Really delete?" first when "Confirm on delete" is on.
void deleteCommand(TMainForm& form, ItemKind kind);
// Drop: the selected proxy server's or port mapper's client connections closed.
void dropCommand(TMainForm& form, ItemKind kind);
// A click on a cell: selects its row, and in a check column flips that switch.
void cellClickCommand(TMainForm& form, ItemKind kind, int32_t col, int32_t row);
// Edit and Delete follow the selection; Drop also the running state.
void updateGridButtons(TMainForm& form, ItemKind kind);

// Removes the grid's row at index: the rows below move up one.
void RemoveSelectedGridRow(TStringGrid& grid, int32_t index);
// Removes the first row whose name cell (column 1 of the monitor grid, column 0 of the
// others) equals name exactly; nothing when none does.
void RemoveNamedGridRow(TStringGrid& grid, const std::string& name);
