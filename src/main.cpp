// The program entry: prepares the core, creates the main window, runs the event loop.

#include <gtk/gtk.h>
#include <openssl/crypto.h>

#include <gtkmm.h>

#include <iostream>
#include <string_view>

#include "core/Log.h"
#include "core/QuorBase.h"
#include "form/MainForm.h"
#include "platform/MainThread.h"
#include "ui/GridCommands.h"
#include "ui/gtk/Application.h"
#include "ui/gtk/DialogWindow.h"
#include "ui/gtk/MainWindow.h"

namespace {

// What the window's creation, first activation and close do so far; the window's own
// handlers (options, settings, tray, Start/Stop) take these slots over as they arrive.
void installWindowHandlers(TMainForm& form) {
    form.FormCreate = [&form] {
        InstallExceptionReport();
        form.ApplicationLabel.SetText(std::string("Quorvane ") + kVersion + " x64");
        std::string_view ssl = OpenSSL_version(OPENSSL_VERSION);
        if (ssl.starts_with("OpenSSL ")) ssl.remove_prefix(8);
        form.OSSLLabel.SetText("OpenSSL: " + std::string(ssl));
        form.ZLibLabel.SetText("ZLib: 1.2.5");
        form.FStart = true;
        form.FNameTot = form.FOnNow = form.FOnTot = form.FDropTot = form.FTrafNow = form.FTrafTot = 0;
    };
    form.FormActivate = [&form] {
        if (form.FStart) form.FStart = false;
    };
    form.ClearButton.OnClick.Connect([] { ClearLogMemo(); });  // the view only: the file keeps its lines
    form.FormClose = [] {
        SaveAndClose(true);
        return true;
    };
}

}  // namespace

int main(int argc, char** argv) {
    MainThread::SetMainThread();
    try {
        InitQuor();
        if (!gtk_init_check(&argc, &argv)) {
            std::cerr << "Quorvane: cannot open the display; set DISPLAY to an X server\n";
            return 1;
        }
        Gtk::Main::init_gtkmm_internals();
        Glib::set_application_name("Quorvane");

        TMainThreadPump pump;
        TMainForm form;
        MainForm = &form;
        installWindowHandlers(form);
        InstallGridCommands(form);
        TMainWindow window(form);
        TItemDialogs dialogs(form);
        TItemDialogWindows dialogWindows(dialogs);
        window.OnClosed = [] { gtk_main_quit(); };
        window.show();
        gtk_main();
        MainForm = nullptr;
        return 0;
    } catch (const std::exception& e) {
        std::cerr << e.what() << '\n';
    } catch (const Glib::Exception& e) {
        std::cerr << e.what() << '\n';
    } catch (...) {
        std::cerr << "Unknown exception\n";
    }
    return 217;
}
