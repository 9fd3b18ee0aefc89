#pragma once
// Draws a TStringGrid as a tree view and forwards the user's clicks and selection to it.
// Main thread only.

#include <gtkmm.h>

#include "form/Controls.h"

// Connections to a model's signals, undone when the view that made them goes: the model
// outlives its views.
class TConnections {
public:
    TConnections() = default;
    TConnections(const TConnections&) = delete;
    TConnections& operator=(const TConnections&) = delete;
    ~TConnections() {
        for (auto& undo : undo_) undo();
    }
    template <class... A, class F>
    void operator()(TSignal<A...>& signal, F&& slot) {
        const int id = signal.Connect(std::forward<F>(slot));
        undo_.push_back([&signal, id] { signal.Disconnect(id); });
    }

private:
    std::vector<std::function<void()>> undo_;
};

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
