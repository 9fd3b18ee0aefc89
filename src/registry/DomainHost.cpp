/*
 * Passes a resolver's new address to two places, first the port mapper list and then the domain
 * grid, matching each by the resolver's name; each walk stops at its first match, and the grid is
 * skipped when there is no main window.
 */
#include "registry/DomainHost.h"

#include "form/MainForm.h"
#include "mapper/PortMapper.h"
#include "registry/Items.h"

void NewDomainHost(const std::string& name, const std::string& host, bool first) {
    for (int32_t i = 0; i < FMapperList.Count(); ++i) {
        TPortMapper* mapper = FMapperList[i];
        // Disabled mappers are passed over, so a disabled mapper that names this resolver keeps
        // its old MapHost.
        if (!mapper || !mapper->IsEnable.Value() || !mapper->Domain.Equals(name)) continue;
        // A running mapper takes its TCP target when it starts, so only a restart moves it.
        if (!first) mapper->DoStop();
        mapper->MapHost.SetValue(host);
        if (!first) startItem(*mapper);
        break;
    }

    if (!MainForm) return;
    TStringGrid& grid = MainForm->DomainStringGrid;
    for (int32_t row = 0; row < grid.RowCount(); ++row) {
        if (grid.Cells(DomainColumn::Name, row) == name) {
            grid.SetCells(DomainColumn::Host, row, host);
            break;
        }
    }
}
