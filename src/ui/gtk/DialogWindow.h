#pragma once
// The GTK view of an item dialog: a small fixed window that draws the dialog's controls
// where its layout puts them, follows its caption, visibility and focus, and turns the
// window's own close button into the dialog's Close. Main thread only.

#include <gtkmm.h>

#include <map>

#include "ui/GridCommands.h"
#include "ui/ItemDialog.h"
#include "ui/gtk/Binders.h"

class DialogWindow : public Gtk::Window {
public:
    explicit DialogWindow(ItemDialog& dialog);

    ItemDialog& Dialog() { return dialog_; }
    // The widget drawing control, or null.
    Gtk::Widget* WidgetOf(const TControl& control) const;

protected:
    bool on_delete_event(GdkEventAny* event) override;
    void on_realize() override;

private:
    Gtk::Widget& make(const Placement& placement);
    void sync();
    void syncFocus();

    ItemDialog& dialog_;
    Gtk::Fixed root_;
    std::map<const TControl*, Gtk::Widget*> widgets_;
    Connections connect_;
};

// The windows of the four item dialogs.
struct ItemDialogWindows {
    explicit ItemDialogWindows(ItemDialogs& dialogs)
        : Mapper(dialogs.Mapper),
          Proxy(dialogs.Proxy),
          Access(dialogs.Access),
          Domain(dialogs.Domain) {}
    DialogWindow Mapper, Proxy, Access, Domain;
};
