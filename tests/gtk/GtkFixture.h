#pragma once
// What the display tests share: GTK set up once per process, the loop run until a
// condition holds, and widgets found by name.

#include <gtkmm.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>

#include "ui/gtk/Application.h"
#include "ui/gtk/GridView.h"

namespace gtkfixtures {

// False when there is no display to open.
inline bool displayReady() {
    static const bool ready = [] {
        if (!gtk_init_check(nullptr, nullptr)) return false;
        Gtk::Main::init_gtkmm_internals();
        installExceptionReport();
        return true;
    }();
    return ready;
}

// Runs the GTK loop until done() holds or five seconds pass.
inline bool runUntil(const std::function<bool()>& done) {
    auto tick = Glib::signal_timeout().connect([] { return true; }, 10);  // bounds each wait
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    bool ok = done();
    while (!ok && std::chrono::steady_clock::now() < deadline) {
        g_main_context_iteration(nullptr, TRUE);
        ok = done();
    }
    tick.disconnect();
    return ok;
}

template <class W>
W* find(Gtk::Widget& root, const std::string& name) {
    if (root.get_name() == name)
        if (auto* w = dynamic_cast<W*>(&root)) return w;
    if (auto* container = dynamic_cast<Gtk::Container*>(&root))
        for (Gtk::Widget* child : container->get_children())
            if (W* w = find<W>(*child, name)) return w;
    return nullptr;
}

inline Gtk::TreeView& treeOf(Gtk::Widget& root, const std::string& gridName) {
    auto* view = find<GridView>(root, gridName);
    if (!view) throw std::runtime_error("no view of " + gridName);
    return view->Tree();
}

}  // namespace gtkfixtures
