#pragma once
// The GTK view of an item dialog: a small fixed window that draws the dialog's controls
// where its layout puts them, follows its caption, visibility and focus, and turns the
// window's own close button into the dialog's Close. Main thread only.

#include <gtkmm.h>

#include <map>

#include "ui/GridCommands.h"
#include "ui/ItemDialog.h"
#include "ui/gtk/Binders.h"

class TDialogWindow : public Gtk::Window {
public:
    explicit TDialogWindow(TItemDialog& dialog);

    TItemDialog& Dialog() { return dialog_; }
    // The widget drawing control, or null.
    Gtk::Widget* WidgetOf(const TControl& control) const;

protected:
    bool on_delete_event(GdkEventAny* event) override;
    void on_realize() override;

private:
    Gtk::Widget& make(const TPlacement& placement);
    void sync();
    void syncFocus();

    TItemDialog& dialog_;
    Gtk::Fixed root_;
    std::map<const TControl*, Gtk::Widget*> widgets_;
    TConnections connect_;
};

// The windows of the four item dialogs.
struct TItemDialogWindows {
    explicit TItemDialogWindows(TItemDialogs& dialogs)
        : Mapper(dialogs.Mapper),
          Proxy(dialogs.Proxy),
          Access(dialogs.Access),
          Domain(dialogs.Domain) {}
    TDialogWindow Mapper, Proxy, Access, Domain;
};
