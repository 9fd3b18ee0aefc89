/*
 * Puts the main form and its item dialogs on a real GTK display and checks that each dialog view
 * matches its model's layout. It also checks that a shown dialog locks the main window and that
 * entries enforce length limits, drop line breaks and hide passwords. The fixture builds the grid
 * commands, the main window, the dialog models and then their views. TearDown destroys them in
 * reverse, so views go before the dialogs they draw and both go before the window. Number boxes
 * are driven by simulated key presses to show that typed text waits for Enter.
 */
#include <gtest/gtest.h>

#include "gtk/GtkFixture.h"
#include "support/LogFixture.h"
#include "ui/gtk/DialogWindow.h"
#include "ui/gtk/MainWindow.h"

using namespace gtkfixtures;

class DialogWindowTest : public LogFixture {
protected:
    void SetUp() override {
        // Skips before LogFixture::SetUp, so nothing is built without a display.
        if (!displayReady()) GTEST_SKIP() << "no display";
        LogFixture::SetUp();
        installGridCommands(*form);
        window = std::make_unique<MainWindow>(*form);
        dialogs = std::make_unique<ItemDialogs>(*form);
        views = std::make_unique<ItemDialogWindows>(*dialogs);
        window->show();
    }
    // Reverse order of construction: each view is destroyed before the model it draws.
    void TearDown() override {
        views.reset();
        dialogs.reset();
        window.reset();
        LogFixture::TearDown();
    }
    std::unique_ptr<MainWindow> window;
    std::unique_ptr<ItemDialogs> dialogs;
    std::unique_ptr<ItemDialogWindows> views;
};

TEST_F(DialogWindowTest, ADialogDrawsItsLayoutAndLocksTheMainWindowWhileShown) {
    DialogWindow& view = views->Mapper;
    auto* tabs = find<Gtk::Notebook>(*window, "TabControl");
    auto* start = find<Gtk::Button>(*window, "StartButton");
    ASSERT_TRUE(tabs && start);
    form->NewMapperButton.Click();
    // runUntil runs the event loop until the dialog view is mapped.
    ASSERT_TRUE(runUntil([&] { return view.get_mapped(); }));
    EXPECT_EQ(view.get_title(), "New port mapper");
    EXPECT_FALSE(view.get_resizable());
    // While the dialog is shown, the main window's tabs and Start button are insensitive and the
    // window cannot be closed.
    EXPECT_FALSE(tabs->get_sensitive());
    EXPECT_FALSE(start->get_sensitive());
    EXPECT_FALSE(window->get_deletable());

    TMapperDialog& dialog = dialogs->Mapper;
    // Allocation arrives after mapping, so the test waits for the child's width to equal
    // ClientWidth before comparing the placements.
    ASSERT_TRUE(
        runUntil([&] { return view.get_child()->get_allocated_width() == dialog.ClientWidth; }));
    EXPECT_EQ(view.get_child()->get_allocated_height(), dialog.ClientHeight);
    for (const auto* places : {&dialog.Fields, &dialog.Labels})
        for (const Placement& p : *places) {
            SCOPED_TRACE(p.Control->Name);
            Gtk::Widget* w = view.WidgetOf(*p.Control);
            ASSERT_NE(w, nullptr);
            EXPECT_EQ(w->get_name(), p.Control->Name);
            int x = 0, y = 0;
            w->translate_coordinates(*view.get_child(), 0, 0, x, y);
            EXPECT_EQ(std::make_tuple(x, y), std::make_tuple(p.Bounds.Left, p.Bounds.Top));
            // Labels are checked for position only, because they size to their text.
            if (places == &dialog.Fields) {  // labels take their text's size
                EXPECT_EQ(std::make_tuple(w->get_allocated_width(), w->get_allocated_height()),
                          std::make_tuple(p.Bounds.Width, p.Bounds.Height));
            }
        }
    auto* name = static_cast<Gtk::Entry*>(view.WidgetOf(dialog.NameEdit));
    EXPECT_EQ(name->get_text(), "Mapper1");
    EXPECT_EQ(view.get_focus(), name);

    // The protocol choice made in the view reaches the handler and comes back drawn.
    static_cast<Gtk::ComboBox*>(view.WidgetOf(dialog.ProtocolComboBox))
        ->set_active(TMapperDialog::UDP);
    // Choosing UDP in the view goes through the dialog's handler, which disables the encryption
    // choice, and comes back drawn as an insensitive widget.
    EXPECT_FALSE(view.WidgetOf(dialog.EncryptComboBox)->get_sensitive());

    view.close();  // the window manager's close button
    ASSERT_TRUE(runUntil([&] { return !view.get_visible(); }));
    EXPECT_FALSE(dialog.Visible());
    EXPECT_TRUE(tabs->get_sensitive());
    EXPECT_TRUE(start->get_sensitive());
    EXPECT_TRUE(window->get_deletable());
}

TEST_F(DialogWindowTest, TypingStopsAtTheFieldsLimitAndAPasswordIsHidden) {
    form->NewProxyButton.Click();
    TProxyDialog& dialog = dialogs->Proxy;
    auto* name = static_cast<Gtk::Entry*>(views->Proxy.WidgetOf(dialog.NameEdit));
    name->set_text("");
    int position = 0;
    // Of 40 inserted characters, only 30 are kept, both in the model and in the entry.
    name->insert_text(std::string(40, 'n'), -1, position);
    EXPECT_EQ(dialog.NameEdit.Text(), std::string(30, 'n'));
    EXPECT_EQ(name->get_text().size(), 30u);
    dialog.NameEdit.SetText(
        std::string(35, 'x'));  // a stored name longer than the limit shows whole
    EXPECT_EQ(name->get_text().size(), 35u);
    // Removing the last character of the 35-character stored name is accepted and leaves 34.
    name->delete_text(34, 35);  // Backspace at its end
    EXPECT_EQ(dialog.NameEdit.Text(), std::string(34, 'x'));
    EXPECT_EQ(name->get_text().size(), 34u);

    // Line breaks of a pasted block are dropped, in the name and in a host field alike.
    name->set_text("");
    position = 0;
    name->insert_text("Web\r\nProxy\n", -1, position);
    EXPECT_EQ(dialog.NameEdit.Text(), "WebProxy");
    Gtk::Entry* host =
        static_cast<Gtk::ComboBoxText*>(views->Proxy.WidgetOf(dialog.HostComboEdit))->get_entry();
    host->set_text("");
    position = 0;
    host->insert_text("127.0.0.1\n", -1, position);
    EXPECT_EQ(host->get_text().raw(), "127.0.0.1");
    EXPECT_FALSE(
        static_cast<Gtk::Entry*>(views->Proxy.WidgetOf(dialog.PasswordEdit))->get_visibility());
}

// A number box keeps each keystroke as typed, one under the least included, since more
// digits may bring it within; its value changes only when Enter commits the text.
TEST_F(DialogWindowTest, NumberBoxesKeepTheTextAsTypedUntilCommitted) {
    form->NewProxyButton.Click();
    ASSERT_TRUE(runUntil([&] { return views->Proxy.get_mapped(); }));
    TNumberBox& box = dialogs->Proxy.BufferNumberBox;
    auto* entry = static_cast<Gtk::Entry*>(views->Proxy.WidgetOf(box));
    entry->grab_focus();
    entry->set_text("");
    // Each keystroke is shown as typed, while the value stays at 64 until Enter.
    for (const std::string shown : {"1", "12", "128", "1280", "12800", "128000"}) {
        typeKeys(*entry, shown.substr(shown.size() - 1));
        EXPECT_EQ(entry->get_text(), shown);
        EXPECT_EQ(entry->get_position(), static_cast<int>(shown.size()));
        EXPECT_EQ(box.Value(), 64) << shown;
    }
    pressKey(*entry, GDK_KEY_Return);
    // Enter commits "128000", which clamps down to 16384; committing "1" later clamps up to 16, so
    // this box runs from 16 to 16384.
    EXPECT_EQ(entry->get_text(), "16384");
    EXPECT_EQ(box.Value(), 16384);
    entry->set_text("1");
    pressKey(*entry, GDK_KEY_Return);
    EXPECT_EQ(entry->get_text(), "16");
    EXPECT_EQ(box.Value(), 16);
}
