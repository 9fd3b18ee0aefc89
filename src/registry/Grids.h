#pragma once
// What the core's item routines write into the main window: item grid rows and traffic
// monitor rows. Main thread.

#include <cstdint>
#include <string>
#include <vector>

class TStringGrid;

using GridRow = std::vector<std::string>;

// The service runs: the monitor timer is enabled.
bool serviceRuns();

// Appends the row, selects it and scrolls it into view.
void appendSelectedRow(TStringGrid& grid, const GridRow& cells);
void writeRow(TStringGrid& grid, int32_t row, const GridRow& cells);

// A new proxy server's or port mapper's monitor row, at the end; FNameTot follows.
void appendMonitorRow(const std::string& name);
// The first monitor row named name exactly (if any) back to "not running" and zeros, and
// renamed to newName.
void resetMonitorRow(const std::string& name, const std::string& newName);
