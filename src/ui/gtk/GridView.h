#pragma once
// Draws a TStringGrid as a tree view and forwards the user's clicks and selection to it.
// Main thread only.

#include <gtkmm.h>

#include "form/Controls.h"
#include "ui/gtk/Binders.h"

class TGridView : public Gtk::ScrolledWindow {
public:
    // A column's header note, drawn after its caption, right-aligned in blue; empty for
    // none. Asked again whenever the grid's content or state changes.
    using HeaderNote = std::function<std::string(int32_t column)>;

    explicit TGridView(TStringGrid& grid, HeaderNote headerNote = {});

    Gtk::TreeView& Tree() { return tree_; }

private:
    void syncRows();
    void syncSelection();
    void syncHeaderNotes();
    void cellData(Gtk::CellRenderer* cell, const Gtk::TreeModel::iterator& it, int32_t col);
    bool onButtonPress(GdkEventButton* event);

    TStringGrid& grid_;
    Gtk::TreeModelColumnRecord record_;
    std::vector<Gtk::TreeModelColumn<Glib::ustring>> columns_;
    Glib::RefPtr<Gtk::ListStore> store_;
    Gtk::TreeView tree_;
    bool syncing_ = false;
    HeaderNote headerNote_;
    std::vector<Gtk::Label*> notes_;  // per column
    TConnections connect_;
};
