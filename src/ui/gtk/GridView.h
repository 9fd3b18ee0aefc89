#pragma once
// Draws a TStringGrid as a tree view and forwards the user's clicks and selection to it.
// Main thread only.

#include <gtkmm.h>

#include "form/Controls.h"
#include "ui/gtk/Binders.h"

class TGridView : public Gtk::ScrolledWindow {
public:
    explicit TGridView(TStringGrid& grid);

    Gtk::TreeView& Tree() { return tree_; }

private:
    void syncRows();
    void syncSelection();
    void cellData(Gtk::CellRenderer* cell, const Gtk::TreeModel::iterator& it, int32_t col);
    bool onButtonPress(GdkEventButton* event);

    TStringGrid& grid_;
    Gtk::TreeModelColumnRecord record_;
    std::vector<Gtk::TreeModelColumn<Glib::ustring>> columns_;
    Glib::RefPtr<Gtk::ListStore> store_;
    Gtk::TreeView tree_;
    bool syncing_ = false;
    TConnections connect_;
};
