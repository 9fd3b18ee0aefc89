#pragma once
// The main window's behaviour: creation, first activation, minimize detection and close;
// the hint display, the options' handlers, the log view's and the settings tab's buttons,
// the About texts. It owns the tray and the service. Main thread only; it lives as long
// as the window's event loop, and the form outlives it.

#include <memory>
#include <string>

#include "form/MainForm.h"
#include "ui/Service.h"
#include "ui/Tray.h"

// What the window's behaviour needs of the desktop; the GTK layer fills it, tests fake it.
struct Desktop {
    // Turns an exception that escapes an event handler into one log line.
    std::function<void()> InstallExceptionReport;
    TrayToolkit Tray;
    // Opens a web page in the desktop's browser without waiting for it.
    std::function<void(const std::string&)> OpenWebPage;
};

class WindowHandlers {
public:
    WindowHandlers(TMainForm& form, Desktop desktop);
    ~WindowHandlers();
    WindowHandlers(const WindowHandlers&) = delete;
    WindowHandlers& operator=(const WindowHandlers&) = delete;

    void FormCreate();
    void FormActivate();
    void FormDeactivate();
    void FormMinimized();
    // Answers whether the window may close; without ask, "Really exit?" is not asked.
    // Once closed, a further close only answers yes.
    bool FormClose(bool ask = true);
    void StatusBarHint(const std::string& hint);
    void TimeEditTyping();
    void LogCheckBoxChange();
    void DomainComboEditChange();
    void ClearButtonClick();
    void SaveButtonClick();
    void WebsiteButtonClick();

    TrayControl& Tray() { return tray_; }
    ServiceControl& Service() { return service_; }

private:
    TMainForm& form_;
    Desktop desktop_;
    TrayControl tray_;
    ServiceControl service_;
    Connections connect_;
    bool closed_ = false;
};

// Gives the form its behaviour: fills its slots and connects its controls. Plugs the
// core's hand-overs in (settings, a resolver's new address) as it goes.
std::unique_ptr<WindowHandlers> installMainWindow(TMainForm& form, Desktop desktop);
