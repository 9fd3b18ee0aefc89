// The program entry: prepares the core, creates the windows, runs the event loop.

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <gtkmm.h>
#include <malloc.h>

#include <algorithm>
#include <csignal>
#include <iostream>
#include <thread>
#include <vector>

#include "core/QuorBase.h"
#include "form/MainForm.h"
#include "ui/GridCommands.h"
#include "ui/Window.h"
#include "ui/gtk/Application.h"
#include "ui/gtk/Desktop.h"
#include "ui/gtk/DialogWindow.h"
#include "ui/gtk/MainWindow.h"

namespace {

// A desktop session that ends sends SIGTERM; a terminal, SIGINT or SIGHUP.
constexpr int kEndSignals[] = {SIGTERM, SIGINT, SIGHUP};

gboolean onEndSignal(gpointer window) {
    // A second one while the close runs ends the program at once.
    for (int signal : kEndSignals) std::signal(signal, SIG_DFL);
    static_cast<MainWindow*>(window)->CloseOnSignal();
    return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
    // One allocator arena per processor rather than eight: each arena keeps some of what
    // ended connections freed, and no more threads than processors allocate at once.
    ::mallopt(M_ARENA_MAX, static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
    try {
        InitQuor();
        if (!gtk_init_check(&argc, &argv)) {
            std::cerr << "Quorvane: cannot open the display; set DISPLAY to an X server\n";
            return 1;
        }
        Gtk::Main::init_gtkmm_internals();
        Glib::set_application_name("Quorvane");

        MainThreadPump pump;
        TMainForm form;
        MainForm = &form;
        auto handlers = installMainWindow(form, gtkDesktop());
        installGridCommands(form);
        MainWindow window(form);  // its creation loads the settings
        // The item dialogs come after the main window.
        ItemDialogs dialogs(form);
        ItemDialogWindows dialogWindows(dialogs);
        window.OnClosed = [] { gtk_main_quit(); };
        // Each ends the program as the window's close does, without its question.
        std::vector<guint> signalSources;
        for (int signal : kEndSignals)
            signalSources.push_back(g_unix_signal_add(signal, onEndSignal, &window));
        window.show();
        gtk_main();
        // No signal may reach the window once it is going.
        for (guint source : signalSources) g_source_remove(source);
        handlers.reset();
        MainForm = nullptr;
        Core.Release(&form);  // the views go before the form: nothing may reach them now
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
