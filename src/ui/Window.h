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
struct TDesktop {
    // Turns an exception that escapes an event handler into one log line.
    std::function<void()> InstallExceptionReport;
    TTrayToolkit Tray;
    // Opens a web page in the desktop's browser without waiting for it.
    std::function<void(const std::string&)> OpenWebPage;
};

class TWindowHandlers {
public:
    TWindowHandlers(TMainForm& form, TDesktop desktop);
    ~TWindowHandlers();
    TWindowHandlers(const TWindowHandlers&) = delete;
    TWindowHandlers& operator=(const TWindowHandlers&) = delete;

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

    TTray& Tray() { return tray_; }
    TService& Service() { return service_; }

private:
    TMainForm& form_;
    TDesktop desktop_;
    TTray tray_;
    TService service_;
    TConnections connect_;
    bool closed_ = false;
};

// Gives the form its behaviour: fills its slots and connects its controls. Plugs the
// core's hand-overs in (settings, a resolver's new address) as it goes.
std::unique_ptr<TWindowHandlers> InstallMainWindow(TMainForm& form, TDesktop desktop);
