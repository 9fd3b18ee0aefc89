/*
 * Wraps GtkStatusIcon as the tray's StatusIcon, loads the GTK libraries by name, reports the
 * toolkit's version and opens web pages through xdg-open. gtkDesktop bundles these with the
 * exception report into the Desktop that the main window uses.
 */
#include "ui/gtk/Desktop.h"

#include <dlfcn.h>

#include "ui/gtk/Application.h"

// GtkStatusIcon is what the tray is made of; GTK 3 marks it deprecated but keeps it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

GtkTrayIcon::GtkTrayIcon(GtkStatusIcon* icon) : icon_(icon) {
    g_signal_connect_data(icon_, "activate", G_CALLBACK(&GtkTrayIcon::activated), this, nullptr,
                          GConnectFlags(0));
}

GtkTrayIcon::~GtkTrayIcon() {
    // Disconnecting first means no later activate reaches this object once it is gone; the icon is
    // then hidden before this object's reference is released.
    g_signal_handlers_disconnect_by_data(icon_, this);
    gtk_status_icon_set_visible(icon_, FALSE);
    g_object_unref(icon_);
}

void GtkTrayIcon::SetTooltipText(const std::string& text) {
    gtk_status_icon_set_tooltip_text(icon_, text.c_str());
}
void GtkTrayIcon::SetFromFile(const std::string& path) {
    gtk_status_icon_set_from_file(icon_, path.c_str());
}
void GtkTrayIcon::SetVisible(bool visible) { gtk_status_icon_set_visible(icon_, visible); }
bool GtkTrayIcon::IsEmbedded() const { return gtk_status_icon_is_embedded(icon_); }

void GtkTrayIcon::activated(GtkStatusIcon*, gpointer self) {
    auto* me = static_cast<GtkTrayIcon*>(self);
    // guarded logs an exception from the handler instead of letting it pass back through the C
    // signal emission.
    if (me->OnActivate) guarded(me->OnActivate);
}

namespace {

std::unique_ptr<StatusIcon> newStatusIcon() {
    GtkStatusIcon* icon = gtk_status_icon_new();
    if (!icon) return nullptr;
    return std::make_unique<GtkTrayIcon>(icon);
}

#pragma GCC diagnostic pop

// The toolkit's two libraries, loaded by name; the handles stay open for the process.
bool haveGtk() {
    // Computed once, so later calls return the first answer; gobject is tried only when GTK
    // loaded.
    static const bool loaded = [] {
        if (!dlopen("libgtk-3.so.0", RTLD_LAZY)) return false;
        return dlopen("libgobject-2.0.so.0", RTLD_LAZY) != nullptr;
    }();
    return loaded;
}

std::string gtkVersion() {
    return std::to_string(gtk_get_major_version()) + "." + std::to_string(gtk_get_minor_version()) +
           "." + std::to_string(gtk_get_micro_version());
}

}  // namespace

void openWebPage(const std::string& address) {
    std::string program = "xdg-open", argument = address;
    char* argv[] = {program.data(), argument.data(), nullptr};
    GPid pid;
    // DO_NOT_REAP_CHILD leaves the child to the watch below, whose callback closes the pid when it
    // ends; a failed spawn returns without adding a watch.
    const auto flags = GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD);
    if (!g_spawn_async(nullptr, argv, nullptr, flags, nullptr, nullptr, &pid, nullptr)) return;
    g_child_watch_add(
        pid, [](GPid ended, gint, gpointer) { g_spawn_close_pid(ended); }, nullptr);
}

Desktop gtkDesktop() {
    return {installExceptionReport, {haveGtk, newStatusIcon, gtkVersion}, openWebPage};
}
