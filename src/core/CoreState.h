#pragma once
// What the log and the items need of the main window, owned here so that they need not know
// the window: the window fills it and keeps it in step with its controls.
//
// Threads: the holders are written on the main thread and read by any thread. The callbacks
// are set on the main thread before any worker starts and are called on the main thread
// only; each is set while a window is (Window), which is what a worker may ask.

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "platform/ThreadSafe.h"

struct CoreState {
    // "Write to file", "Log HTTPS", "Log errors" and the time format of the log lines.
    TIdThreadSafeBoolean LogToFile, LogHTTPS, LogErrors;
    TIdThreadSafeString TimeFormat;
    // The window is visible and shows the "Traffic monitor" tab.
    TIdThreadSafeBoolean MonitorShown;

    // The window that filled the callbacks, or null: without one no log line is made.
    std::atomic<const void*> Window = nullptr;
    // Takes finished log lines into the log view, and empties it.
    std::function<void(std::vector<std::string>)> AddLogLines;
    std::function<void()> ClearLogLines;
    // The DNS lookup server as the "Domain resolver" tab reads.
    std::function<std::string()> DomainServer;
    // The window's start-up phase, in which an error is a log line rather than a box.
    std::function<bool()> Starting;
    // A modal error box; answers false when none can be shown.
    std::function<bool(const std::string&)> ErrorBox;
    // Whether the service runs, and its stop; the stop answers false when nothing can stop it.
    std::function<bool()> ServiceRunning;
    std::function<bool()> StopService;

    // Drops the callbacks of window, when they are still its own; no window shows the monitor.
    void Release(const void* window);
};

extern CoreState Core;

// The DNS lookup server list of the "Domain resolver" tab: headings framed by dashes,
// each followed by the addresses it heads.
extern const std::vector<std::string> DomainServerList;
