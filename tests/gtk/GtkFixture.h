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

// A key pressed and let go on the keyboard while w has the focus (given it first, when
// it has not), delivered as the toolkit delivers the display's: through w's window, with
// the key's code, so that key bindings (Home, Delete) and typed characters take the same
// paths.
inline void pressKey(Gtk::Widget& w, guint keyval) {
    if (!w.is_focus()) w.grab_focus();
    GdkDisplay* display = w.get_display()->gobj();
    GdkKeymapKey* keys = nullptr;
    gint count = 0;
    gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys, &count);
    for (const GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
        GdkEvent* event = gdk_event_new(type);
        event->key.window = GDK_WINDOW(g_object_ref(w.get_window()->gobj()));
        event->key.time = GDK_CURRENT_TIME;
        event->key.keyval = keyval;
        if (count > 0) {
            event->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
            event->key.group = static_cast<guint8>(keys[0].group);
        }
        gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
        gtk_main_do_event(event);
        gdk_event_free(event);
    }
    g_free(keys);
}

// Each character of text typed with pressKey.
inline void typeKeys(Gtk::Widget& w, const std::string& text) {
    for (const char c : text) pressKey(w, gdk_unicode_to_keyval(static_cast<guint32>(c)));
}

inline Gtk::TreeView& treeOf(Gtk::Widget& root, const std::string& gridName) {
    auto* view = find<GridView>(root, gridName);
    if (!view) throw std::runtime_error("no view of " + gridName);
    return view->Tree();
}

}  // namespace gtkfixtures
