#pragma once
// Draws a TStringGrid as a tree view and forwards the user's clicks and selection to it.
// Main thread only.

#include <gtkmm.h>

#include "form/Controls.h"
#include "ui/gtk/Binders.h"

class GridView : public Gtk::ScrolledWindow {
public:
    // A column's header note, drawn over its header after the caption, ending 4 pixels
    // short of the right edge, in blue; empty for none. Drawn afresh whenever the grid's
    // content or state changes.
    using HeaderNote = std::function<std::string(int32_t column)>;

    explicit GridView(TStringGrid& grid, HeaderNote headerNote = {});

    Gtk::TreeView& Tree() { return tree_; }

private:
    void syncRows();
    void syncSelection();
    void syncHeaderNotes();
    void drawHeaderNote(Gtk::Widget& header, int32_t column,
                        const Cairo::RefPtr<Cairo::Context>& cr);
    void scroll();
    // col: the grid column the cell draws, -1 for the filler after the last.
    void cellData(Gtk::CellRenderer* cell, const Gtk::TreeModel::iterator& it, int32_t col);
    bool onButtonPress(GdkEventButton* event);

    TStringGrid& grid_;
    Gtk::TreeModelColumnRecord record_;
    std::vector<Gtk::TreeModelColumn<Glib::ustring>> columns_;
    Glib::RefPtr<Gtk::ListStore> store_;
    Gtk::TreeView tree_;
    bool syncing_ = false;
    int32_t scrollTo_ = -1;  // a row to scroll into view once the view has it
    HeaderNote headerNote_;
    std::vector<Gtk::Widget*> headers_;  // the header buttons, with notes drawn over them
    Connections connect_;
};
