#pragma once
// Binders: each makes the GTK widget of one model control and keeps the two in step, the
// model's changes drawn, the user's actions forwarded. Every view draws its controls
// through these. Main thread only.

#include <gtkmm.h>

#include <functional>
#include <string>
#include <vector>

#include "form/Controls.h"

// The widget follows the control's enabled state.
void bindSensitive(Connections& connect, TControl& c, Gtk::Widget& w);
// Reports the hint of the control that w draws to the application's hint event
// (MainForm->OnHint) while the pointer is over it; nothing for an empty hint.
void reportHint(Gtk::Widget& w, const std::string& hint);

Gtk::Button& bindButton(Connections& connect, TButton& b);
Gtk::CheckButton& bindCheckBox(Connections& connect, TCheckBox& c);
Gtk::Label& bindLabel(Connections& connect, TLabel& l);
// Typing beyond the edit's MaxLength is refused; a longer text set by the program shows
// whole. Pasted line breaks are dropped, here and in a combination box's entry.
Gtk::Entry& bindEdit(Connections& connect, TEdit& e);
// Typed text stays as typed and counts once committed: Enter, leaving the box, or whatever
// reads the control; a chosen entry counts at once.
Gtk::ComboBoxText& bindComboEdit(Connections& connect, TComboEdit& c);
Gtk::ComboBoxText& bindComboBox(Connections& connect, TComboBox& c);
// Typed text stays as typed and counts once committed, as in a combination box; up, down
// and the wheel commit it and step the value.
Gtk::Entry& bindNumberBox(Connections& connect, TNumberBox& n);

// The combination box's drop-down list is at least width pixels wide, however narrow the
// box.
void widenList(Gtk::ComboBox& combo, int width);
