#pragma once
// The GTK desktop behind the main window's behaviour: the exception report, and the tray's
// toolkit with its GtkStatusIcon. Main thread only.

#include <gtk/gtk.h>

#include "ui/Window.h"

Desktop gtkDesktop();

// Starts the desktop's opener with the address as its one argument and no shell in
// between, and returns at once; the main loop reaps the opener when it ends. A failure
// is ignored.
void openWebPage(const std::string& address);

// The tray's icon as GTK draws it; its "activate" signal runs OnActivate.
class GtkTrayIcon : public StatusIcon {
public:
    explicit GtkTrayIcon(GtkStatusIcon* icon);  // takes the reference
    ~GtkTrayIcon() override;
    void SetTooltipText(const std::string& text) override;
    void SetFromFile(const std::string& path) override;
    void SetVisible(bool visible) override;
    bool IsEmbedded() const override;
    GtkStatusIcon* Native() const { return icon_; }

private:
    static void activated(GtkStatusIcon*, gpointer self);
    GtkStatusIcon* icon_;
};
