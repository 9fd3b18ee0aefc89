/*
 * Builds a GTK window for an ItemDialog: each placed label and field gets a bound widget at its
 * fixed position. Whenever the dialog changes, the window follows its caption, visibility and
 * active control. Closing the window asks the dialog to close instead of destroying the window.
 */
#include "ui/gtk/DialogWindow.h"

#include "ui/gtk/Application.h"

namespace {

// As compact as the layout's 21-pixel rows ask, in the main window's font.
const char* const kStyle = R"(
.QuorvaneDialog { font-family: "Liberation Sans", "Nimbus Sans", Arial, sans-serif; font-size: 9pt; }
.QuorvaneDialog button { min-height: 0; min-width: 0; padding: 0 4px; }
.QuorvaneDialog entry { min-height: 0; padding: 1px 4px; }
.QuorvaneDialog combobox button { padding: 0 2px; }
.QuorvaneDialog combobox entry { padding: 1px 2px; }
.QuorvaneDialog checkbutton { padding: 0; }
.QuorvaneDialog checkbutton check { margin: 0 4px 0 0; }
)";

void addStyle() {
    // The style sheet is added to the default screen once per process, however many dialogs are
    // built.
    static const bool added = [] {
        auto css = Gtk::CssProvider::create();
        css->load_from_data(kStyle);
        Gtk::StyleContext::add_provider_for_screen(Gdk::Screen::get_default(), css,
                                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        return true;
    }();
    (void)added;
}

}  // namespace

DialogWindow::DialogWindow(ItemDialog& dialog) : dialog_(dialog) {
    addStyle();
    get_style_context()->add_class("QuorvaneDialog");
    set_name(dialog.Name);
    set_title(dialog.Caption());
    set_resizable(false);
    set_keep_above(true);
    set_type_hint(Gdk::WINDOW_TYPE_HINT_DIALOG);
    set_position(Gtk::WIN_POS_CENTER);
    root_.set_size_request(dialog.ClientWidth, dialog.ClientHeight);
    add(root_);
    for (const Placement& p : dialog.Labels) {
        Gtk::Widget& w = make(p);
        // Labels are made before the fields, and their text is aligned to the left.
        static_cast<Gtk::Label&>(w).set_xalign(0);
    }
    for (const Placement& p : dialog.Fields) make(p);
    root_.show_all();
    connect_(dialog.OnChange, [this] { sync(); });
    sync();
}

Gtk::Widget& DialogWindow::make(const Placement& p) {
    TControl& c = *p.Control;
    Gtk::Widget* w;
    // The casts are tried in order and the first match wins; a control that no branch matches
    // throws.
    if (auto* label = dynamic_cast<TLabel*>(&c)) {
        w = &bindLabel(connect_, *label);
    } else if (auto* check = dynamic_cast<TCheckBox*>(&c)) {
        w = &bindCheckBox(connect_, *check);
    } else if (auto* edit = dynamic_cast<TEdit*>(&c)) {
        auto& entry = bindEdit(connect_, *edit);
        // A width of one character lets the size request set below, not the text, decide the
        // entry's width.
        entry.set_width_chars(1);
        w = &entry;
    } else if (auto* comboEdit = dynamic_cast<TComboEdit*>(&c)) {
        auto& combo = bindComboEdit(connect_, *comboEdit);
        combo.get_entry()->set_width_chars(1);
        if (p.ListWidth > 0) widenList(combo, p.ListWidth);
        w = &combo;
    } else if (auto* comboBox = dynamic_cast<TComboBox*>(&c)) {
        w = &bindComboBox(connect_, *comboBox);
    } else if (auto* number = dynamic_cast<TNumberBox*>(&c)) {
        w = &bindNumberBox(connect_, *number);
    } else if (auto* button = dynamic_cast<TButton*>(&c)) {
        w = &bindButton(connect_, *button);
    } else {
        throw std::logic_error("No view for the control " + c.Name);
    }
    w->set_size_request(p.Bounds.Width, p.Bounds.Height);
    root_.put(*w, p.Bounds.Left, p.Bounds.Top);
    // The map lets syncFocus find the widget of the dialog's active control.
    widgets_[&c] = w;
    return *w;
}

Gtk::Widget* DialogWindow::WidgetOf(const TControl& control) const {
    auto it = widgets_.find(&control);
    return it == widgets_.end() ? nullptr : it->second;
}

void DialogWindow::sync() {
    if (get_title() != dialog_.Caption()) set_title(dialog_.Caption());
    // Centred again each time it is shown, then presented to raise it and give it focus.
    if (dialog_.Visible() && !get_visible()) {
        set_position(Gtk::WIN_POS_CENTER);
        show();
        present();
    } else if (!dialog_.Visible() && get_visible()) {
        hide();
    }
    syncFocus();
}

void DialogWindow::syncFocus() {
    const TControl* control = dialog_.ActiveControl();
    Gtk::Widget* w = control ? WidgetOf(*control) : nullptr;
    // Focus moves only when the dialog is shown and its active control has a widget here.
    if (!w || !dialog_.Visible()) return;
    w->grab_focus();
    if (auto* entry = dynamic_cast<Gtk::Entry*>(w)) {
        // select_region(0, -1) selects the whole text; otherwise set_position(-1) puts the cursor
        // after the last character.
        if (dialog_.SelectAll())
            entry->select_region(0, -1);
        else
            entry->set_position(-1);
    }
}

void DialogWindow::on_realize() {
    Gtk::Window::on_realize();
    // Fixed size with the close button only.
    get_window()->set_functions(Gdk::FUNC_MOVE | Gdk::FUNC_CLOSE);
}

bool DialogWindow::on_delete_event(GdkEventAny*) {
    // Returning true stops GTK from destroying the window; an exception from Close is logged by
    // guarded.
    guarded([this] { dialog_.Close(); });
    return true;  // hidden by Close, kept for the next opening
}
