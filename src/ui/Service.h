#pragma once
// The service: Start/Stop of every enabled item, and the monitor timer's tick (running
// time, update check, due domain re-lookups, the traffic monitor's refresh).
//
// Threads: main thread only; a due re-lookup waits for its answer on a thread of the
// resolver's own, and a later tick handles the answer. Connection threads change the
// items' counters meanwhile; the refresh reads each as a whole and takes TrafNow back to
// zero in one step.

#include <cstdint>
#include <functional>
#include <string>

#include "form/MainForm.h"
#include "platform/DateTime.h"

class ServiceControl {
public:
    explicit ServiceControl(TMainForm& form);

    // Starts every enabled item when the service is stopped, stops them all when it runs.
    void StartButtonClick();
    // One tick of the monitor timer.
    void MonitorTimerTimer();

    // The clock of the running time and of the re-lookups; tests set their own.
    std::function<TDateTime()> Now = [] { return TDateTime::Now(); };
    // Shows the tray image of a state ("online.ico" running, "offline.ico" stopped).
    std::function<void(const std::string& file)> ShowTrayImage;

private:
    void start();
    void stop();
    void relookDomains();
    void refreshMonitor();
    void runSelectionHandlers();

    TMainForm& form_;
};

// The total shown in the header of a monitor column: the row count for "Name", the
// column totals of the last refresh for the others; empty for column 0.
std::string MonitorHeaderTotal(const TMainForm& form, int32_t column);
