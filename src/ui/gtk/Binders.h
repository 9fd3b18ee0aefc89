#pragma once
// Binders: each makes the GTK widget of one model control and keeps the two in step, the
// model's changes drawn, the user's actions forwarded. Every view draws its controls
// through these. Main thread only.

#include <gtkmm.h>

#include <functional>
#include <string>
#include <vector>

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

// The application's current hint: a bound control's hint when the pointer enters it, the
// empty text when the pointer leaves. The window's hint display listens here.
TSignal<const std::string&>& ApplicationHint();

// The widget follows the control's enabled state.
void bindSensitive(TConnections& connect, TControl& c, Gtk::Widget& w);
// The pointer entering the widget (or any part of it) raises the control's hint.
void bindHint(TControl& c, Gtk::Widget& w);

Gtk::Button& bindButton(TConnections& connect, TButton& b);
Gtk::CheckButton& bindCheckBox(TConnections& connect, TCheckBox& c);
Gtk::Label& bindLabel(TConnections& connect, TLabel& l);
// Typing beyond the edit's MaxLength is refused; a longer text set by the program shows
// whole.
Gtk::Entry& bindEdit(TConnections& connect, TEdit& e);
Gtk::ComboBoxText& bindComboEdit(TConnections& connect, TComboEdit& c);
Gtk::ComboBoxText& bindComboBox(TConnections& connect, TComboBox& c);
// Typed text counts when committed (Enter or leaving the field); up, down and the wheel
// step the value.
Gtk::Entry& bindNumberBox(TConnections& connect, TNumberBox& n);

// The combination box's drop-down list is at least width pixels wide, however narrow the
// box.
void widenList(Gtk::ComboBox& combo, int width);
