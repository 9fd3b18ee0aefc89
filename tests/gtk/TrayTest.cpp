#include <gtest/gtest.h>

#include "core/ItemLists.h"
#include "core/QuorBase.h"
#include "gtk/GtkFixture.h"
#include "support/LogFixture.h"
#include "ui/Window.h"
#include "ui/gtk/Desktop.h"
#include "ui/gtk/MainWindow.h"

using namespace gtkfixtures;

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"  // GtkStatusIcon, as the tray uses it

// The real window with its behaviour over the GTK desktop, created and activated.
class TrayTest : public LogFixture {
protected:
    void SetUp() override {
        if (!displayReady()) GTEST_SKIP() << "no display";
        InitQuor();
        LogFixture::SetUp();
        handlers = InstallMainWindow(*form, GtkDesktop());
        window = std::make_unique<TMainWindow>(*form);
        window->show();
        form->FormActivate();
    }
    void TearDown() override {
        window.reset();
        handlers.reset();
        FProxyList.Clear();
        LogFixture::TearDown();
    }
    GtkStatusIcon* Native() { return static_cast<TGtkStatusIcon*>(handlers->Tray().Icon())->Native(); }

    std::unique_ptr<TWindowHandlers> handlers;
    std::unique_ptr<TMainWindow> window;
};

TEST_F(TrayTest, IconShowsTheCaptionAndTheStoppedImage) {
    ASSERT_NE(handlers->Tray().Icon(), nullptr);
    gchar* tooltip = gtk_status_icon_get_tooltip_text(Native());
    EXPECT_STREQ(tooltip, "Quorvane - Made by Veskor");
    g_free(tooltip);
    EXPECT_TRUE(gtk_status_icon_get_visible(Native()));
    ASSERT_EQ(gtk_status_icon_get_storage_type(Native()), GTK_IMAGE_PIXBUF);
    GdkPixbuf* image = gtk_status_icon_get_pixbuf(Native());
    EXPECT_EQ(gdk_pixbuf_get_width(image), 16);
    EXPECT_EQ(gdk_pixbuf_get_height(image), 16);
    // The middle of the stopped image is blue.
    const guchar* middle = gdk_pixbuf_get_pixels(image) + 8 * gdk_pixbuf_get_rowstride(image) +
                           8 * gdk_pixbuf_get_n_channels(image);
    EXPECT_GT(middle[2], middle[0]);
    EXPECT_GT(middle[2], middle[1]);
    EXPECT_EQ(form->GTKLabel.Text(), "GTK: " + std::to_string(gtk_get_major_version()) + "." +
                                         std::to_string(gtk_get_minor_version()) + "." +
                                         std::to_string(gtk_get_micro_version()));
}

TEST_F(TrayTest, MinimizeHidesToTheIconAndAClickBringsTheWindowBack) {
    form->HideCheckBox.SetChecked(true);
    handlers->Tray().OnFormMinimize();
    EXPECT_FALSE(window->get_visible());
    g_signal_emit_by_name(Native(), "activate");
    EXPECT_TRUE(window->get_visible());
    EXPECT_EQ(form->WindowState(), TWindowState::Normal);
    EXPECT_FALSE(window->get_skip_taskbar_hint());
}

TEST_F(TrayTest, MonitorHeadersShowTheTotalsInBlueAtTheRight) {
    form->FNameTot = 3;
    form->FOnTot = 12;
    form->FTrafTot = 2048;
    form->MonitorStringGrid.OnStateChange();
    Gtk::TreeView& tree = treeOf(*window, "MonitorStringGrid");
    auto note = [&](int column) {
        auto* header = dynamic_cast<Gtk::Box*>(tree.get_column(column)->get_widget());
        EXPECT_NE(header, nullptr);
        auto children = header->get_children();
        EXPECT_EQ(children.size(), 2u);
        EXPECT_EQ(static_cast<Gtk::Label*>(children[0])->get_text(), tree.get_column(column)->get_title());
        return static_cast<Gtk::Label*>(children[1]);
    };
    EXPECT_EQ(note(0)->get_text(), "");
    EXPECT_EQ(note(1)->get_text(), "3");
    EXPECT_EQ(note(3)->get_text(), "12");
    EXPECT_EQ(note(6)->get_text(), "2 KB");
    EXPECT_NE(note(3)->get_label().raw().find("#1E90FF"), std::string::npos) << note(3)->get_label();
    EXPECT_EQ(note(3)->get_xalign(), 1.0f);
    EXPECT_EQ(note(3)->get_margin_end(), 4);
}
