#include "ui/gtk/Application.h"

#include <glibmm/exception.h>
#include <glibmm/exceptionhandler.h>

#include "core/Log.h"
#include "platform/MainThread.h"

MainThreadPump::MainThreadPump() {
    MainThread::SetMainThread();
    dispatcher_.connect([this] {
        wakePending_ = false;
        // A failing piece of work leaves the rest queued; keep going until all has run.
        for (;;) {
            try {
                MainThread::Pump();
                return;
            } catch (...) {
                ReportCurrentException();
            }
        }
    });
    MainThread::SetJobErrorHandler(ReportCurrentException);
    MainThread::SetWakeup([this] {
        if (!wakePending_.exchange(true)) dispatcher_.emit();
    });
}

MainThreadPump::~MainThreadPump() { MainThread::SetWakeup(nullptr); }

void ReportCurrentException() {
    try {
        throw;
    } catch (const Glib::Exception& e) {
        DoOnException("Exception", e.what().raw());
    } catch (...) {
        DoOnCurrentException();
    }
}

void InstallExceptionReport() {
    Glib::add_exception_handler(sigc::ptr_fun(&ReportCurrentException));
}

bool Guarded(const std::function<void()>& fn) {
    try {
        fn();
        return true;
    } catch (...) {
        ReportCurrentException();
        return false;
    }
}
