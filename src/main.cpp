// The program entry: prepares the core, creates the windows, runs the event loop.

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <gtkmm.h>
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <iostream>
#include <thread>
#include <utility>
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

// The end signals watched, each with its main loop source.
struct EndSignals {
    MainWindow* window;
    std::vector<std::pair<int, guint>> watches;

    // Once the first has come, or the loop has ended: each signal ends the program at once.
    void Unwatch(guint keep = 0) {
        for (auto [signal, source] : std::exchange(watches, {})) {
            std::signal(signal, SIG_DFL);
            if (source != keep) g_source_remove(source);
        }
    }
};

// SIGHUP ignored at start (nohup, or a launcher that asks so) stays ignored: the user asked
// the program to outlive its terminal.
bool answers(int signal) {
    struct sigaction current {};
    return signal != SIGHUP || ::sigaction(signal, nullptr, &current) != 0 ||
           current.sa_handler != SIG_IGN;
}

gboolean onEndSignal(gpointer data) {
    auto& end = *static_cast<EndSignals*>(data);
    // This source goes by its answer; removed once more, GLib would complain.
    end.Unwatch(g_source_get_id(g_main_current_source()));
    end.window->CloseOnSignal();
    return G_SOURCE_REMOVE;
}

// Every idle worker waiting in accept holds a descriptor that the kernel reserves, so a
// desktop session's usual soft limit runs out long before the machine's. Nothing here
// uses select(), which is what the low soft limit protects. A refusal leaves what there is.
void raiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

int main(int argc, char** argv) {
    // One allocator arena per processor rather than eight: each arena keeps some of what
    // ended connections freed, and no more threads than processors allocate at once.
    ::mallopt(M_ARENA_MAX, static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
    raiseDescriptorLimit();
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
        EndSignals end{.window = &window, .watches = {}};
        for (int signal : kEndSignals)
            if (answers(signal))
                end.watches.emplace_back(signal, g_unix_signal_add(signal, onEndSignal, &end));
        window.show();
        gtk_main();
        // No signal may reach the window once it is going.
        end.Unwatch();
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
