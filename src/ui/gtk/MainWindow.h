#pragma once
// The main window's GTK view: draws TMainForm and forwards the user's actions to it. It
// keeps no state of its own beyond the widgets. Main thread only.

#include <gtkmm.h>

#include <memory>
#include <vector>

#include "form/MainForm.h"
#include "ui/gtk/GridView.h"

class MainWindow : public Gtk::Window {
public:
    // Builds the window, then runs the form's creation.
    explicit MainWindow(TMainForm& form);
    ~MainWindow() override;

    TMainForm& Form() { return form_; }

    // The window was closed for good (the form's close handler allowed it): the program's
    // loop ends here. Hiding alone (to the tray) does not end it.
    std::function<void()> OnClosed;

    // Closes the window for a signal to end the program: as its close button, without the
    // question, and for good even when the close handler fails. A message box that is
    // open is answered as if closed first, and the close follows once its caller is done.
    void CloseOnSignal();

protected:
    bool on_delete_event(GdkEventAny* event) override;
    bool on_window_state_event(GdkEventWindowState* event) override;
    void on_realize() override;
    void on_show() override;
    void on_hide() override;
    bool on_configure_event(GdkEventConfigure* event) override;

private:
    Gtk::Widget& itemTab(TStringGrid& grid, std::initializer_list<TButton*> buttons, TButton* drop);
    Gtk::Widget& domainTab();
    Gtk::Widget& monitorTab();
    Gtk::Widget& settingsTab();
    Gtk::Widget& aboutTab();
    Gtk::Widget& statusBar();

    Gtk::Button& button(TButton& b, int width, int height);
    Gtk::CheckButton& checkBox(TCheckBox& c);
    Gtk::Label& label(TLabel& l);
    Gtk::Entry& edit(TEdit& e);
    Gtk::ComboBoxText& comboEdit(TComboEdit& c);
    Gtk::Entry& numberBox(TNumberBox& n);
    Gtk::Widget& memo(TMemo& m);
    void bindSensitive(TControl& c, Gtk::Widget& w);
    void onTimerChange();
    void onActiveChange();
    void onWindowChange();
    void applyBorderIcons();
    void placeAsTheFormSays();
    Gtk::Window& boxParent();
    int runBox(Gtk::MessageDialog& box);
    void closeWindow(const std::function<bool()>& handler, bool always);

    TMainForm& form_;
    Gtk::Fixed root_;
    Gtk::Notebook tabs_;
    std::vector<std::unique_ptr<GridView>> grids_;
    sigc::connection tick_;
    Connections connect_;
    bool active_ = false;
    Gtk::Dialog* box_ = nullptr;  // the message box that runs, if any
};
