#pragma once
// The GTK main loop's side of the program: the pump of the main-thread hand-over and the
// application-wide exception report. Main thread only.

#include <glibmm/dispatcher.h>

#include <atomic>
#include <functional>

// Drives MainThread::Pump from the GTK loop. Create it on the main thread before any
// worker starts; it makes the calling thread the main thread.
class MainThreadPump {
public:
    MainThreadPump();
    ~MainThreadPump();
    MainThreadPump(const MainThreadPump&) = delete;
    MainThreadPump& operator=(const MainThreadPump&) = delete;

private:
    Glib::Dispatcher dispatcher_;
    // At most one wake-up waits in the dispatcher's pipe, however much is posted while the
    // main thread pumps elsewhere (a full pipe would block the posting thread).
    std::atomic<bool> wakePending_{false};
};

// Turns every exception that escapes a GTK signal handler into one log line.
void installExceptionReport();

// Reports the exception being handled (call inside a catch block).
void reportCurrentException();

// Runs fn; an exception it raises is reported and answers false.
bool guarded(const std::function<void()>& fn);
