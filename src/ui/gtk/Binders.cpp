#include "ui/gtk/Binders.h"

#include <memory>

#include "form/MainForm.h"

void bindSensitive(Connections& connect, TControl& c, Gtk::Widget& w) {
    w.set_sensitive(c.Enabled());
    connect(c.OnStateChange, [&c, &w] { w.set_sensitive(c.Enabled()); });
}

void reportHint(Gtk::Widget& w, const std::string& hint) {
    if (hint.empty()) return;
    w.add_events(Gdk::ENTER_NOTIFY_MASK | Gdk::LEAVE_NOTIFY_MASK);
    auto report = [](const std::string& text) {
        if (MainForm && MainForm->OnHint) MainForm->OnHint(text);
    };
    w.signal_enter_notify_event().connect([report, hint](GdkEventCrossing*) {
        report(hint);
        return false;
    });
    w.signal_leave_notify_event().connect([report](GdkEventCrossing* event) {
        // Crossing into a child of the control (an entry's own window) is no leaving.
        if (event->detail != GDK_NOTIFY_INFERIOR) report("");
        return false;
    });
    // A combination box has no window to see the pointer: its entry and button do.
    if (auto* combo = dynamic_cast<Gtk::ComboBox*>(&w))
        combo->forall([&hint](Gtk::Widget& part) { reportHint(part, hint); });
}

Gtk::Button& bindButton(Connections& connect, TButton& b) {
    auto* w = Gtk::make_managed<Gtk::Button>(b.Text());
    w->set_name(b.Name);
    w->signal_clicked().connect([&b] { b.Click(); });
    bindSensitive(connect, b, *w);
    reportHint(*w, b.Hint);
    connect(b.OnStateChange, [&b, w] { w->set_label(b.Text()); });
    return *w;
}

Gtk::CheckButton& bindCheckBox(Connections& connect, TCheckBox& c) {
    auto* w = Gtk::make_managed<Gtk::CheckButton>(c.Text());
    w->set_name(c.Name);
    w->set_active(c.IsChecked());
    w->signal_toggled().connect([&c, w] { c.SetChecked(w->get_active()); });
    bindSensitive(connect, c, *w);
    reportHint(*w, c.Hint);
    connect(c.OnStateChange, [&c, w] {
        if (w->get_active() != c.IsChecked()) w->set_active(c.IsChecked());
    });
    return *w;
}

Gtk::Label& bindLabel(Connections& connect, TLabel& l) {
    auto* w = Gtk::make_managed<Gtk::Label>(l.Text());
    w->set_name(l.Name);
    bindSensitive(connect, l, *w);
    connect(l.OnStateChange, [&l, w] { w->set_text(l.Text()); });
    return *w;
}

namespace {

// What the user puts into a one-line entry goes in without line breaks (a pasted block of
// lines joins up), and only as far as the limit (0: none) leaves room; the program's own
// texts, while *programmatic holds, go in whole.
void filterInserts(Gtk::Entry& w, std::function<int32_t()> limit,
                   std::shared_ptr<bool> programmatic) {
    w.signal_insert_text().connect(
        [&w, limit, programmatic](const Glib::ustring& text, int* position) {
            if (programmatic && *programmatic) return;
            std::string kept = text.raw();
            std::erase_if(kept, [](char c) { return c == '\n' || c == '\r'; });
            Glib::ustring fitting(kept);
            if (const int32_t max = limit ? limit() : 0; max > 0) {
                const size_t length = w.get_text_length();
                const size_t room = length < static_cast<size_t>(max) ? max - length : 0;
                if (fitting.length() > room) fitting.resize(room);
            }
            if (fitting.length() == text.length()) return;
            g_signal_stop_emission_by_name(w.gobj(), "insert-text");
            // What is kept passes this handler unchanged.
            if (!fitting.empty()) w.insert_text(fitting, -1, *position);
        },
        false);
}

// Enter and leaving the box commit what was typed.
void commitOnEnterAndLeave(Gtk::Entry& w, TypedControl& c) {
    w.signal_activate().connect([&c] { c.Commit(); });
    w.signal_focus_out_event().connect([&c](GdkEventFocus*) {
        c.Commit();
        return false;
    });
}

}  // namespace

Gtk::Entry& bindEdit(Connections& connect, TEdit& e) {
    auto* w = Gtk::make_managed<Gtk::Entry>();
    w->set_name(e.Name);
    w->set_visibility(!e.Masked);
    // The program's own settings of the text pass the length limit.
    auto programmatic = std::make_shared<bool>(false);
    auto show = [&e, w, programmatic] {
        if (w->get_text().raw() == e.Text()) return;
        *programmatic = true;
        w->set_text(e.Text());
        *programmatic = false;
    };
    show();
    filterInserts(
        *w, [&e] { return e.MaxLength; }, programmatic);
    w->signal_changed().connect([&e, w] {
        if (w->get_text().raw() != e.Text()) e.Type(w->get_text());
    });
    bindSensitive(connect, e, *w);
    reportHint(*w, e.Hint);
    connect(e.OnStateChange, show);
    return *w;
}

Gtk::ComboBoxText& bindComboEdit(Connections& connect, TComboEdit& c) {
    auto* w = Gtk::make_managed<Gtk::ComboBoxText>(true);
    w->set_name(c.Name);
    // While the view draws the control, the box's changes are its own, not the user's.
    auto drawing = std::make_shared<bool>(false);
    auto fill = [&c, w, drawing] {
        *drawing = true;
        w->remove_all();
        for (const std::string& item : c.Items.Items()) w->append(item);
        *drawing = false;
    };
    // Text still being typed stays as it is, cursor and all, until it is committed.
    auto show = [&c, w, drawing] {
        if (c.Typed()) return;
        *drawing = true;
        if (w->get_active_row_number() != c.ItemIndex()) w->set_active(c.ItemIndex());
        if (w->get_entry_text().raw() != c.Text()) w->get_entry()->set_text(c.Text());
        *drawing = false;
    };
    fill();
    show();
    connect(c.Items.OnChange, [fill, show] {
        fill();
        show();
    });
    connect(c.OnStateChange, show);
    w->signal_changed().connect([&c, w, drawing] {
        if (*drawing) return;
        // Typing changes the box too, with no entry active.
        const int index = w->get_active_row_number();
        if (index < 0)
            c.Type(w->get_entry_text());
        else
            c.Choose(index);
    });
    filterInserts(*w->get_entry(), {}, nullptr);
    commitOnEnterAndLeave(*w->get_entry(), c);
    bindSensitive(connect, c, *w);
    reportHint(*w, c.Hint);
    return *w;
}

Gtk::ComboBoxText& bindComboBox(Connections& connect, TComboBox& c) {
    auto* w = Gtk::make_managed<Gtk::ComboBoxText>(false);
    w->set_name(c.Name);
    auto show = [&c, w] {
        if (w->get_active_row_number() != c.ItemIndex()) w->set_active(c.ItemIndex());
    };
    auto fill = [&c, w, show] {
        w->remove_all();
        for (const std::string& item : c.Items.Items()) w->append(item);
        show();
    };
    fill();
    connect(c.Items.OnChange, fill);
    connect(c.OnStateChange, show);
    w->signal_changed().connect([&c, w] {
        const int index = w->get_active_row_number();
        if (index != c.ItemIndex()) c.Choose(index);
    });
    bindSensitive(connect, c, *w);
    reportHint(*w, c.Hint);
    return *w;
}

Gtk::Entry& bindNumberBox(Connections& connect, TNumberBox& n) {
    auto* w = Gtk::make_managed<Gtk::Entry>();
    w->set_name(n.Name);
    w->set_width_chars(1);
    w->set_alignment(Gtk::ALIGN_END);
    auto drawing = std::make_shared<bool>(false);
    // Text still being typed stays as it is ("98080" on the way to "9080") until committed.
    auto show = [&n, w, drawing] {
        if (n.Typed()) return;
        const std::string text = std::to_string(n.Value());
        if (w->get_text().raw() == text) return;
        *drawing = true;
        w->set_text(text);
        *drawing = false;
    };
    show();
    connect(n.OnStateChange, show);
    w->signal_changed().connect([&n, w, drawing] {
        if (!*drawing) n.Type(w->get_text());
    });
    commitOnEnterAndLeave(*w, n);
    // A step starts from what was typed.
    const auto step = [&n](int32_t by) {
        n.Commit();
        n.SetValue(n.Value() + by);
    };
    w->signal_key_press_event().connect(
        [&n, step](GdkEventKey* key) {
            if (key->keyval == GDK_KEY_Up)
                step(n.Step);
            else if (key->keyval == GDK_KEY_Down)
                step(-n.Step);
            else
                return false;
            return true;
        },
        false);
    w->add_events(Gdk::SCROLL_MASK);
    w->signal_scroll_event().connect([&n, step](GdkEventScroll* scroll) {
        if (scroll->direction == GDK_SCROLL_UP)
            step(n.Step);
        else if (scroll->direction == GDK_SCROLL_DOWN)
            step(-n.Step);
        return true;
    });
    bindSensitive(connect, n, *w);
    reportHint(*w, n.Hint);
    return *w;
}

void widenList(Gtk::ComboBox& combo, int width) {
    // The list takes its cells' width instead of the box's.
    combo.set_popup_fixed_width(false);
    for (Gtk::CellRenderer* cell : combo.get_cells()) cell->set_fixed_size(width, -1);
}
