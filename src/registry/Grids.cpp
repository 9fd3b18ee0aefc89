/*
 * Writes rows into the main window's grids and reads whether the service runs from the monitor
 * timer. appendSelectedRow and appendMonitorRow grow a grid by one row and fill it through
 * writeRow, and resetMonitorRow rewrites an existing monitor row, so every cell change passes
 * through one update bracket.
 */
#include "registry/Grids.h"

#include "form/MainForm.h"

namespace {

// Column 0 onwards, the name in MonitorColumn::Name.
GridRow monitorRow(const std::string& name) { return {"N", name, "0", "0", "0", "0 B/s", "0 B"}; }

}  // namespace

// MainForm must exist; there is no check here.
bool serviceRuns() { return MainForm->MonitorTimer.Enabled(); }

void writeRow(TStringGrid& grid, int32_t row, const GridRow& cells) {
    // The view takes the row in once, not once per cell.
    grid.BeginUpdate();
    for (size_t col = 0; col < cells.size(); ++col)
        grid.SetCells(static_cast<int32_t>(col), row, cells[col]);
    grid.EndUpdate();
}

void appendSelectedRow(TStringGrid& grid, const GridRow& cells) {
    const int32_t row = grid.RowCount();
    grid.SetRowCount(row + 1);
    writeRow(grid, row, cells);
    grid.SetSelected(row);
    grid.ScrollToRow(row);
}

void appendMonitorRow(const std::string& name) {
    TStringGrid& grid = MainForm->MonitorStringGrid;
    const int32_t row = grid.RowCount();
    grid.SetRowCount(row + 1);
    writeRow(grid, row, monitorRow(name));
    // FNameTot is kept equal to the monitor grid's row count after each append.
    MainForm->FNameTot = grid.RowCount();
}

void resetMonitorRow(const std::string& name, const std::string& newName) {
    TStringGrid& grid = MainForm->MonitorStringGrid;
    for (int32_t row = 0; row < grid.RowCount(); ++row) {
        // Matches the name exactly, in case too, and changes only the first matching row.
        if (grid.Cells(MonitorColumn::Name, row) == name) {
            writeRow(grid, row, monitorRow(newName));
            return;
        }
    }
}
