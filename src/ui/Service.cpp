/*
 * Drives the running state from the main window. StartButtonClick starts or stops every enabled
 * resolver, proxy server and port mapper, and the monitor timer's Enabled flag serves as the sign
 * that the service runs. Each timer tick updates the running time, may check for an update, starts
 * due domain re-lookups and, on the monitor tab, rewrites the monitor grid and the form's totals
 * that MonitorHeaderTotal reports. Start and stop both end by running the three item grids'
 * selection handlers again.
 */
#include "ui/Service.h"

#include "core/Address.h"
#include "core/ItemLists.h"
#include "core/Log.h"
#include "core/QuorBase.h"
#include "core/Update.h"
#include "mapper/PortMapper.h"
#include "net/Memory.h"
#include "proxy/ProxyServer.h"
#include "registry/ItemTexts.h"
#include "registry/Items.h"
#include "resolver/DomainResolver.h"
#include "ui/Tray.h"

namespace {

// Calls f for every item of the list that is enabled, in list order. The list is read
// afresh at each step: an item's start may hand a new address to another item, but no
// step adds or removes one.
template <class T, class F>
void forEachEnabled(const ItemListOf<T>& list, F f) {
    // Count and entries are fetched on each pass, and a null entry is skipped.
    for (int32_t i = 0; i < list.Count(); ++i)
        if (T* item = list[i]; item && item->IsEnable.Value()) f(*item);
}

// Returns the first row whose Name cell equals name, or -1 when no row does. Row 0 is searched
// too.
int32_t findMonitorRow(const TStringGrid& grid, const std::string& name) {
    for (int32_t row = 0; row < grid.RowCount(); ++row)
        if (grid.Cells(MonitorColumn::Name, row) == name) return row;
    return -1;
}

}  // namespace

ServiceControl::ServiceControl(TMainForm& form) : form_(form) {}

void ServiceControl::StartButtonClick() {
    if (form_.MonitorTimer.Enabled())
        stop();
    else
        start();
}

void ServiceControl::start() {
    int32_t started = 0;
    // The resolvers go first, so a port mapper that names one finds its address.
    forEachEnabled(FDomainList, [](TDomainResolver& r) { r.DoStart(); });
    // started sums what startItem returns for each proxy and mapper; resolvers are not counted.
    forEachEnabled(FProxyList, [&](TProxyServer& p) { started += startItem(p); });
    forEachEnabled(FMapperList, [&](TPortMapper& m) { started += startItem(m); });
    // When the sum is zero, only the error is shown: the button, the tray image and the timer stay
    // as they were.
    if (started == 0) {
        ShowError("No servers were started");
        return;
    }
    // An FTimer that is already set is kept; stop resets it to zero, so after a stop the running
    // time counts from this start.
    if (FTimer.IsZero()) FTimer = Now();
    form_.StartButton.SetText("Stop");
    if (ShowTrayImage) ShowTrayImage(kOnlineIcon);
    form_.MonitorTimer.SetEnabled(true);
    runSelectionHandlers();
}

void ServiceControl::stop() {
    // The timer goes off first, so no tick refreshes or starts a re-lookup while the items stop.
    // The stop order is the reverse of the start order, with resolvers last.
    form_.MonitorTimer.SetEnabled(false);
    FTimer = TDateTime();
    form_.LeftLabel.SetText("00:00:00");
    forEachEnabled(FProxyList, [](TProxyServer& p) { p.DoStop(); });
    forEachEnabled(FMapperList, [](TPortMapper& m) { m.DoStop(); });
    forEachEnabled(FDomainList, [](TDomainResolver& r) { r.DoStop(); });
    releaseFreedMemory();

    TStringGrid& domains = form_.DomainStringGrid;
    domains.BeginUpdate();
    for (int32_t row = 0; row < domains.RowCount(); ++row)
        domains.SetCells(DomainColumn::Host, row, kNoDomainHost);
    domains.EndUpdate();

    TStringGrid& monitor = form_.MonitorStringGrid;
    monitor.BeginUpdate();
    for (int32_t row = 0; row < monitor.RowCount(); ++row) {
        monitor.SetCells(MonitorColumn::Running, row, "N");
        for (int32_t col :
             {MonitorColumn::Online, MonitorColumn::OnlineTotal, MonitorColumn::Drops})
            monitor.SetCells(col, row, "0");
        monitor.SetCells(MonitorColumn::Traffic, row, ByteToSize(0, true));
        monitor.SetCells(MonitorColumn::TrafficTotal, row, ByteToSize(0, false));
    }
    // The totals are zeroed before OnStateChange, so the header shows zeros too.
    form_.FOnNow = form_.FOnTot = form_.FDropTot = form_.FTrafNow = form_.FTrafTot = 0;
    monitor.EndUpdate();
    monitor.OnStateChange();  // the header totals

    form_.StartButton.SetText("Start");
    if (ShowTrayImage) ShowTrayImage(kOfflineIcon);
    runSelectionHandlers();
}

// Runs the selection handlers of the proxy, mapper and domain grids, in that order, so each runs
// again against the new running state.
void ServiceControl::runSelectionHandlers() {
    form_.ProxyStringGrid.OnSelChanged();
    form_.MapperStringGrid.OnSelChanged();
    form_.DomainStringGrid.OnSelChanged();
}

void ServiceControl::MonitorTimerTimer() {
    if (!FTimer.IsZero()) form_.LeftLabel.SetText(GetUptime(FTimer, Now()));
    if (form_.UpdateCheckBox.IsChecked()) CheckUpdate();
    relookDomains();
    // The grid is rewritten only while the monitor tab is shown, so traffic counted in the
    // meantime stays in TrafNow until the next refresh there.
    if (form_.TabControl.TabIndex() == TMainForm::MonitorTab) refreshMonitor();
    releaseFreedMemory();
}

void ServiceControl::relookDomains() {
    // A re-lookup waits on a thread of its own; its answer is handled here, at the first
    // tick after it came, never inside a wait that runs hand-overs (a server's stop).
    forEachEnabled(FDomainList, [this](TDomainResolver& r) {
        // A resolver whose answer was just handled, or whose lookup is still out, gets no new
        // lookup at this tick.
        if (r.FinishLookup() || r.LookupPending()) return;
        // Read afresh for each resolver: an answer's hand-over waits for a mapper's stop,
        // and the user may change it meanwhile.
        const int64_t interval = form_.DomainNumberBox.Value();
        const TDateTime last = r.Last.Value();
        // interval is in minutes, and 0 or less turns re-lookups off. A resolver that was never
        // looked up is due at once. Example: interval 5 makes a lookup due 300 seconds after Last.
        if (interval > 0 && (last.IsZero() || SecondsBetween(Now(), last) >= interval * 60))
            r.StartLookup();
    });
}

void ServiceControl::refreshMonitor() {
    TStringGrid& grid = form_.MonitorStringGrid;
    // The totals restart at zero at each refresh and sum only items that have a monitor row; an
    // item without one is skipped and not counted.
    form_.FOnNow = form_.FOnTot = form_.FDropTot = form_.FTrafNow = form_.FTrafTot = 0;
    grid.BeginUpdate();
    auto refresh = [&](auto& item) {
        const int32_t row = findMonitorRow(grid, item.Name.Value());
        if (row < 0) return;
        const int64_t onNow = item.OnNow.Value(), onTot = item.OnTot.Value(),
                      drops = item.DropTot.Value();
        // TakeValue yields the traffic since the last refresh and brings it back to zero, so
        // Traffic shows the bytes of one tick while TrafficTotal keeps growing.
        const int64_t traffic = item.TrafNow.TakeValue(), trafficTotal = item.TrafTot.Value();
        grid.SetCells(MonitorColumn::Running, row, item.Running.Value() ? "Y" : "N");
        grid.SetCells(MonitorColumn::Online, row, std::to_string(onNow));
        grid.SetCells(MonitorColumn::OnlineTotal, row, std::to_string(onTot));
        grid.SetCells(MonitorColumn::Drops, row, std::to_string(drops));
        grid.SetCells(MonitorColumn::Traffic, row, ByteToSize(traffic, true));
        grid.SetCells(MonitorColumn::TrafficTotal, row, ByteToSize(trafficTotal, false));
        form_.FOnNow += onNow;
        form_.FOnTot += onTot;
        form_.FDropTot += drops;
        form_.FTrafNow += traffic;
        form_.FTrafTot += trafficTotal;
    };
    forEachEnabled(FProxyList, refresh);
    forEachEnabled(FMapperList, refresh);
    grid.EndUpdate();
    grid.OnStateChange();  // the header totals
}

std::string MonitorHeaderTotal(const TMainForm& form, int32_t column) {
    switch (column) {
        case MonitorColumn::Name:
            return std::to_string(form.FNameTot);
        case MonitorColumn::Online:
            return std::to_string(form.FOnNow);
        case MonitorColumn::OnlineTotal:
            return std::to_string(form.FOnTot);
        case MonitorColumn::Drops:
            return std::to_string(form.FDropTot);
        case MonitorColumn::Traffic:
            return ByteToSize(form.FTrafNow, true);
        case MonitorColumn::TrafficTotal:
            return ByteToSize(form.FTrafTot, false);
        default:
            return {};
    }
}
