#pragma once
// Draws a TMemo: only the lines that fall in its window are laid out, and the memo's lines
// are the only copy of the text. New lines are taken in at most ten times a second (one
// scroll to the end for all of them) and only while the view is on screen; hidden (another
// tab shown, the window in the tray) it does nothing and catches up when shown again.
// The user selects whole lines with the mouse (Ctrl+A all) and copies them with Ctrl+C.
// Main thread only.

#include <gtkmm.h>

#include <string>
#include <vector>

#include "form/Controls.h"

class LogView : public Gtk::Frame {
public:
    explicit LogView(TMemo& memo);
    ~LogView() override;

    // The lines on screen now, as drawn (bytes that are no text shown as replacement
    // characters).
    std::vector<std::string> ShownLines() const;
    // The memo's End() when the view last took lines in.
    uint64_t TakenEnd() const { return end_; }
    // Whether an intake of new lines is waiting for its turn.
    bool IntakePending() const { return pending_.connected(); }

private:
    void linesAdded();
    void takeIn();
    void fitPage();
    void measure();
    int rows() const;
    // Calls fn(row, line) for every memo line on screen, top row first.
    template <class Fn>
    void forShown(Fn&& fn) const;
    bool draw(const Cairo::RefPtr<Cairo::Context>& cr);
    bool scroll(GdkEventScroll* event);
    uint64_t lineAt(double y) const;
    void select(uint64_t from, uint64_t to);
    bool key(GdkEventKey* event);

    TMemo& memo_;
    Gtk::Grid grid_;
    Gtk::DrawingArea canvas_;
    Glib::RefPtr<Gtk::Adjustment> vadj_;  // in lines
    Glib::RefPtr<Gtk::Adjustment> hadj_;  // in pixels
    Gtk::Scrollbar vbar_, hbar_;
    Glib::RefPtr<Pango::Layout> layout_;
    int lineHeight_ = 1, charWidth_ = 1;
    // The memo's lines the scroll range was set for, by number.
    uint64_t first_ = 0, end_ = 0;
    size_t widest_ = 0;  // the longest line taken in since the last clear, in bytes
    // The selected lines by number, both ends included; none when from > to.
    uint64_t selFrom_ = 1, selTo_ = 0, anchor_ = 0;
    sigc::connection pending_;
    Connections connect_;
};
