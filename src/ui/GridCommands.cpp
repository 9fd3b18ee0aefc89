/*
 * Runs the main window's New, Edit, Delete and Drop commands, cell toggles and button states on
 * the four item grids. partsOf maps a kind to its grid and buttons, and dialogOf maps it to its
 * dialog. installGridCommands connects form events to the commands, which find an item by the name
 * in the selected row's column 0 and report when there is no row or no such item. Delete removes
 * the item from its list, its grid row and any monitor row, then saves the settings.
 */
#include "ui/GridCommands.h"

#include <stdexcept>

#include "core/QuorBase.h"
#include "mapper/PortMapper.h"
#include "proxy/ProxyServer.h"
#include "registry/Items.h"

namespace {

struct GridParts {
    TStringGrid& Grid;
    TButton &New, &Edit, &Delete;
    // Null for domain resolvers and access rules.
    TButton* Drop;  // proxy servers and port mappers only
};

GridParts partsOf(TMainForm& f, ItemKind kind) {
    switch (kind) {
        case ItemKind::Proxy:
            return {f.ProxyStringGrid, f.NewProxyButton, f.EditProxyButton, f.DeleteProxyButton,
                    &f.DropProxyButton};
        case ItemKind::Mapper:
            return {f.MapperStringGrid, f.NewMapperButton, f.EditMapperButton, f.DeleteMapperButton,
                    &f.DropMapperButton};
        case ItemKind::Domain:
            return {f.DomainStringGrid, f.NewDomainButton, f.EditDomainButton, f.DeleteDomainButton,
                    nullptr};
        case ItemKind::Access:
            break;
    }
    // Access, and any value outside the four cases, maps to the access grid.
    return {f.AccessStringGrid, f.NewAccessButton, f.EditAccessButton, f.DeleteAccessButton,
            nullptr};
}

ItemDialog& dialogOf(ItemKind kind) {
    ItemDialog* dialog = nullptr;
    switch (kind) {
        case ItemKind::Proxy:
            dialog = ProxyDialog;
            break;
        case ItemKind::Mapper:
            dialog = MapperDialog;
            break;
        case ItemKind::Domain:
            dialog = DomainDialog;
            break;
        case ItemKind::Access:
            dialog = AccessDialog;
            break;
    }
    // A null global means the kind's dialog was not created yet or is already destroyed.
    if (!dialog) throw std::logic_error(std::string("No dialog for ") + kindWord(kind));
    return *dialog;
}

// The position of the item named in column 0 of the selected row; -1 after the kind's
// message when there is no selected row or no such item.
int32_t selectedItem(TStringGrid& grid, ItemKind kind) {
    if (grid.Selected() < 0) {
        reportNoSelection(kind);
        return -1;
    }
    const std::string& name = grid.Cells(kNameColumn, grid.Selected());
    // A name typed into the grid but missing from the list gives -1 after the not-found report.
    const int32_t index = kindList(kind).IndexOf(name);
    if (index < 0) reportNotFound(kind, name);
    return index;
}

}  // namespace

void newCommand(TMainForm& form, ItemKind kind) {
    // The number proposed for the new item's name is one past the grid's row count.
    dialogOf(kind).OpenNew(partsOf(form, kind).Grid.RowCount() + 1);
}

void editCommand(TMainForm& form, ItemKind kind) {
    const int32_t index = selectedItem(partsOf(form, kind).Grid, kind);
    if (index >= 0) dialogOf(kind).OpenEdit(index);
}

void deleteCommand(TMainForm& form, ItemKind kind) {
    TStringGrid& grid = partsOf(form, kind).Grid;
    // The selection is checked before asking, so no confirmation appears without a row.
    if (grid.Selected() < 0) {
        reportNoSelection(kind);
        return;
    }
    // The question is asked only when the check box is on and a ConfirmBox handler is set; without
    // one the item is deleted at once.
    if (form.DeleteCheckBox.IsChecked() && form.ConfirmBox && !form.ConfirmBox("Really delete?"))
        return;
    const int32_t index = selectedItem(grid, kind);
    if (index < 0) return;
    // The row and name are read before the item is destroyed.
    const int32_t row = grid.Selected();
    const std::string name = grid.Cells(kNameColumn, row);
    // The item leaves its list under the lists' write lock, so no deciding thread still
    // holds it, then goes: a running one stops first, waiting for its connection threads.
    kindList(kind).Extract(index).reset();
    // Only monitored kinds have a monitor row to remove, and FNameTot is read again afterwards.
    if (kindMonitored(kind)) {
        RemoveNamedGridRow(form.MonitorStringGrid, name);
        form.FNameTot = form.MonitorStringGrid.RowCount();
    }
    RemoveSelectedGridRow(grid, row);
    if (SaveSettings) SaveSettings();
}

void dropCommand(TMainForm& form, ItemKind kind) {
    const int32_t index = selectedItem(partsOf(form, kind).Grid, kind);
    if (index < 0) return;
    // Domain resolvers and access rules have no Drop and do nothing.
    if (kind == ItemKind::Proxy)
        FProxyList[index]->DoDrop();
    else if (kind == ItemKind::Mapper)
        FMapperList[index]->DoDrop();
}

void cellClickCommand(TMainForm& form, ItemKind kind, int32_t col, int32_t row) {
    // The row is selected before the toggle, so the toggle acts on the clicked row.
    partsOf(form, kind).Grid.SetSelected(row);
    switch (kind) {
        case ItemKind::Proxy:
            if (col == ProxyColumn::Enable) EnableProxyServer();
            break;
        case ItemKind::Mapper:
            if (col == MapperColumn::Enable) EnablePortMapper();
            break;
        case ItemKind::Domain:
            if (col == DomainColumn::Enable) EnableDomainResolver();
            break;
        case ItemKind::Access:
            if (col == AccessColumn::Allow) AllowAccessRestriction();
            if (col == AccessColumn::Enable) EnableAccessRestriction();
            break;
    }
}

void updateGridButtons(TMainForm& form, ItemKind kind) {
    const GridParts parts = partsOf(form, kind);
    const bool selected = parts.Grid.Selected() >= 0;
    parts.Edit.SetEnabled(selected);
    parts.Delete.SetEnabled(selected);
    // Drop is enabled only while the monitor timer runs.
    if (parts.Drop) parts.Drop->SetEnabled(selected && form.MonitorTimer.Enabled());
}

void installGridCommands(TMainForm& form) {
    TMainForm* f = &form;
    for (ItemKind kind : {ItemKind::Proxy, ItemKind::Mapper, ItemKind::Domain, ItemKind::Access}) {
        const GridParts parts = partsOf(form, kind);
        auto newItem = [f, kind] { newCommand(*f, kind); };
        auto editItem = [f, kind] { editCommand(*f, kind); };
        parts.New.OnClick.Connect(newItem);
        // A header click opens New whatever the column.
        parts.Grid.OnHeaderClick.Connect([newItem](int32_t) { newItem(); });
        parts.Grid.OnDblClick.Connect(newItem);
        parts.Edit.OnClick.Connect(editItem);
        parts.Grid.OnCellDblClick.Connect([editItem](int32_t, int32_t) { editItem(); });
        parts.Delete.OnClick.Connect([f, kind] { deleteCommand(*f, kind); });
        if (parts.Drop) parts.Drop->OnClick.Connect([f, kind] { dropCommand(*f, kind); });
        parts.Grid.OnCellClick.Connect(
            [f, kind](int32_t col, int32_t row) { cellClickCommand(*f, kind, col, row); });
        parts.Grid.OnSelChanged.Connect([f, kind] { updateGridButtons(*f, kind); });
    }
    // Starting and stopping the service runs the selection handlers again.
    form.MonitorTimer.OnEnabledChange.Connect([f] {
        // Access is left out because it has no Drop button, and its Edit and Delete states do not
        // depend on running.
        for (ItemKind kind : {ItemKind::Proxy, ItemKind::Mapper, ItemKind::Domain})
            updateGridButtons(*f, kind);
    });
}

void RemoveSelectedGridRow(TStringGrid& grid, int32_t index) {
    // An index out of range changes nothing.
    if (index < 0 || index >= grid.RowCount()) return;
    grid.BeginUpdate();
    // Each row below moves up one and the last row is dropped. Removing row 1 of 4 copies rows 2
    // and 3 into 1 and 2, leaving 3 rows.
    for (int32_t r = index; r < grid.RowCount() - 1; ++r)
        for (int32_t c = 0; c < grid.ColumnCount(); ++c) grid.SetCells(c, r, grid.Cells(c, r + 1));
    grid.SetRowCount(grid.RowCount() - 1);
    grid.EndUpdate();
}

void RemoveNamedGridRow(TStringGrid& grid, const std::string& name) {
    // Only the grid named "MonitorStringGrid" is searched in its name column; every other grid
    // uses column 0.
    const int32_t column = grid.Name == "MonitorStringGrid" ? MonitorColumn::Name : kNameColumn;
    for (int32_t r = 0; r < grid.RowCount(); ++r)
        if (grid.Cells(column, r) == name) {
            // Only the first matching row goes.
            RemoveSelectedGridRow(grid, r);
            return;
        }
}
