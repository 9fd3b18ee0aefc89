/*
 * Connects the main-thread hand-over to the GTK loop through a dispatcher, and turns exceptions
 * from signal handlers and guarded calls into one log line each.
 */
#include "ui/gtk/Application.h"

#include <glibmm/exception.h>
#include <glibmm/exceptionhandler.h>

#include "core/Log.h"
#include "platform/MainThread.h"

MainThreadPump::MainThreadPump() {
    MainThread::SetMainThread();
    dispatcher_.connect([this] {
        wakePending_ = false;
        MainThread::PumpReporting();
    });
    MainThread::SetJobErrorHandler(reportCurrentException);
    // Only the first wake-up after a pump emits; later posts find the flag set and add nothing
    // until the dispatcher's handler clears it.
    MainThread::SetWakeup([this] {
        if (!wakePending_.exchange(true)) dispatcher_.emit();
    });
}

MainThreadPump::~MainThreadPump() { MainThread::SetWakeup(nullptr); }

void reportCurrentException() {
    try {
        throw;
    } catch (const Glib::Exception& e) {
        DoOnException("Exception", e.what().raw());
    } catch (...) {
        doOnCurrentException();
    }
}

void installExceptionReport() {
    Glib::add_exception_handler(sigc::ptr_fun(&reportCurrentException));
}

bool guarded(const std::function<void()>& fn) {
    try {
        fn();
        return true;
    } catch (...) {
        reportCurrentException();
        return false;
    }
}
