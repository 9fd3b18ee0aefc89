/*
 * Drives the GTK main window through its tray behaviour on a live display and checks what GTK then
 * reports: the status icon's tooltip, visibility and pixels, hiding to the icon on minimize and
 * restoring on activate, and the blue totals drawn in the monitor grid's headers. TrayTest builds
 * the desktop, installs the window handlers, then creates, shows and activates the window, and
 * TearDown releases the window before the handlers. By default the status icon is swapped for one
 * that claims to be embedded. TrayWithoutAreaTest keeps the real icon and runs only on an X
 * display where no tray owns the selection.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <utility>

#include "core/ItemLists.h"
#include "core/QuorBase.h"
#include "gtk/GtkFixture.h"
#include "support/LogFixture.h"
#include "ui/Window.h"
#include "ui/gtk/Desktop.h"
#include "ui/gtk/MainWindow.h"

// Last: Xlib's macros (None, Bool, Status) would spoil the headers above.
#include <gdk/gdkx.h>

using namespace gtkfixtures;

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"  // GtkStatusIcon, as the tray uses it

namespace {

// The GTK icon as a notification area would show it: the test display has none.
class ShownStatusIcon : public GtkTrayIcon {
public:
    using GtkTrayIcon::GtkTrayIcon;
    // Claiming to be embedded lets the tray treat the icon as shown, so a minimize takes the
    // hide-to-icon path even on a display with no notification area.
    bool IsEmbedded() const override { return true; }
};

}  // namespace

// The real window with its behaviour over the GTK desktop, created and activated; a
// notification area stands in unless the test says otherwise.
class TrayTest : public LogFixture {
protected:
    void SetUp() override {
        // Every later step needs a display, so without one nothing else is set up.
        if (!displayReady()) GTEST_SKIP() << "no display";
        InitQuor();
        LogFixture::SetUp();
        Desktop desktop = gtkDesktop();
        // SetUp reads this flag here, so a subclass must set it in its constructor, as
        // TrayWithoutAreaTest does, and not in its own SetUp.
        if (notificationArea)
            desktop.Tray.NewStatusIcon = [] {
                return std::make_unique<ShownStatusIcon>(gtk_status_icon_new());
            };
        // The handlers are installed over the form before the window is built from that same form.
        handlers = installMainWindow(*form, std::move(desktop));
        window = std::make_unique<MainWindow>(*form);
        window->show();
        form->FormActivate();
    }
    void TearDown() override {
        window.reset();
        handlers.reset();
        FProxyList.Clear();
        LogFixture::TearDown();
    }
    // Icon() must not be null, and the tray's icon is taken to be a GtkTrayIcon without a check;
    // ShownStatusIcon is one.
    GtkStatusIcon* Native() { return static_cast<GtkTrayIcon*>(handlers->Tray().Icon())->Native(); }

    bool notificationArea = true;
    std::unique_ptr<WindowHandlers> handlers;
    std::unique_ptr<MainWindow> window;
};

// The display as it is, with no notification area.
class TrayWithoutAreaTest : public TrayTest {
protected:
    // Set in the constructor because TrayTest::SetUp reads it before this class's SetUp body runs.
    TrayWithoutAreaTest() { notificationArea = false; }
    void SetUp() override {
        TrayTest::SetUp();
        // The base skipped for want of a display, so no GDK call may follow.
        if (IsSkipped()) return;
        auto* display = gdk_display_get_default();
        if (!GDK_IS_X11_DISPLAY(display)) GTEST_SKIP() << "not an X display";
        // The selection a tray manager owns for this screen, e.g. "_NET_SYSTEM_TRAY_S0" for screen
        // 0; if it has an owner, the icon could really embed and the test's premise would not
        // hold.
        const std::string selection =
            "_NET_SYSTEM_TRAY_S" +
            std::to_string(gdk_x11_screen_get_screen_number(gdk_screen_get_default()));
        Display* x = GDK_DISPLAY_XDISPLAY(display);
        if (XGetSelectionOwner(x, XInternAtom(x, selection.c_str(), False)) != None)
            GTEST_SKIP() << "this display has a notification area";
    }
};

TEST_F(TrayTest, IconShowsTheCaptionAndTheStoppedImage) {
    // Native() dereferences the icon, so a null icon must stop the test here.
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
    // The offset above is pixel (8,8), the centre of the 16×16 image: with 4 channels and a
    // rowstride of 64 it is 8*64 + 8*4 = 544 bytes. Bytes 0, 1 and 2 are red, green and blue, so
    // blue must beat both.
    EXPECT_GT(middle[2], middle[0]);
    EXPECT_GT(middle[2], middle[1]);
    EXPECT_EQ(form->GTKLabel.Text(), "GTK: " + std::to_string(gtk_get_major_version()) + "." +
                                         std::to_string(gtk_get_minor_version()) + "." +
                                         std::to_string(gtk_get_micro_version()));
}

TEST_F(TrayTest, MinimizeHidesToTheIconAndAClickBringsTheWindowBack) {
    // Hiding on minimize happens only with this option checked.
    form->HideCheckBox.SetChecked(true);
    handlers->Tray().OnFormMinimize();
    EXPECT_FALSE(window->get_visible());
    // Emitting "activate" stands in for a click on the icon.
    g_signal_emit_by_name(Native(), "activate");
    EXPECT_TRUE(window->get_visible());
    EXPECT_EQ(form->WindowState(), TWindowState::Normal);
    // The restored window must show in the taskbar again.
    EXPECT_FALSE(window->get_skip_taskbar_hint());
}

TEST_F(TrayTest, AMinimizeWithoutAFocusChangeHidesToTheIcon) {
    form->HideCheckBox.SetChecked(true);
    // The window manager's iconify as GDK hands it over; the focus stays as it was.
    GdkEvent* event = gdk_event_new(GDK_WINDOW_STATE);
    // The event holds its own reference to the window, which gdk_event_free releases together with
    // the event.
    event->window_state.window = GDK_WINDOW(g_object_ref(window->get_window()->gobj()));
    event->window_state.changed_mask = GDK_WINDOW_STATE_ICONIFIED;
    event->window_state.new_window_state = GDK_WINDOW_STATE_ICONIFIED;
    // Dispatched into GTK as the main loop would, with no focus event before or after.
    gtk_main_do_event(event);
    gdk_event_free(event);
    EXPECT_EQ(form->WindowState(), TWindowState::Minimized);
    EXPECT_FALSE(window->get_visible());
}

TEST_F(TrayWithoutAreaTest, MinimizeOnlyMinimizesWhenNoAreaShowsTheIcon) {
    form->HideCheckBox.SetChecked(true);
    EXPECT_TRUE(gtk_status_icon_get_visible(Native()));
    // The icon is visible yet not embedded; visibility alone must not let the tray hide the
    // window.
    EXPECT_FALSE(handlers->Tray().Icon()->IsEmbedded());
    handlers->Tray().OnFormMinimize();
    EXPECT_EQ(form->WindowState(), TWindowState::Minimized);
    EXPECT_TRUE(window->get_visible());
}

namespace {

// The columns of a header's blue pixels (the totals' colour), counted from the header's left
// edge, as the screen shows the header once the grid has drawn it.
std::vector<int> bluePixelColumns(Gtk::Window& window, Gtk::TreeView& tree, int column) {
    Gtk::Widget& header = *tree.get_column(column)->get_button();
    bool drawn = false;
    // Connected after the tree's own handler, so the flag is raised once the tree, headers
    // included, has drawn; returning false leaves later handlers to run.
    auto watch = tree.signal_draw().connect(
        [&](const Cairo::RefPtr<Cairo::Context>&) {
            drawn = true;
            return false;
        },
        true);
    header.queue_draw();
    runUntil([&] { return drawn; });
    watch.disconnect();
    while (Gtk::Main::events_pending()) Gtk::Main::iteration();
    int x = 0, y = 0;
    header.translate_coordinates(window, 0, 0, x, y);
    // The shot covers only the header, so its columns count from the header's left edge.
    auto shot = Gdk::Pixbuf::create(window.get_window(), x, y, header.get_allocated_width(),
                                    header.get_allocated_height());
    std::vector<int> columns;
    for (int row = 0; row < shot->get_height(); ++row)
        for (int col = 0; col < shot->get_width(); ++col) {
            const guint8* p =
                shot->get_pixels() + row * shot->get_rowstride() + col * shot->get_n_channels();
            // Strongly blue only: for example (40,130,230) passes, since 230 > 200, 230 > 120 and
            // 130 > 70, while a grey (200,200,210) fails because 210 is not above 280.
            if (p[2] > 200 && p[2] > p[0] + 80 && p[1] > p[0] + 30)
                columns.push_back(col);  // R, G, B
        }
    return columns;
}

}  // namespace

TEST_F(TrayTest, MonitorHeadersDrawTheTotalsInBlueAtTheirRightEdge) {
    form->TabControl.SetTabIndex(TMainForm::MonitorTab);
    Gtk::TreeView& tree = treeOf(*window, "MonitorStringGrid");
    // The header's width is meaningful only once its button is mapped.
    ASSERT_TRUE(runUntil([&] { return tree.get_column(3)->get_button()->get_mapped(); }));
    const int width = tree.get_column(3)->get_button()->get_allocated_width();
    // The leftmost and rightmost blue columns, or {-1,-1} when the header has none.
    auto span = [&] {
        const std::vector<int> blue = bluePixelColumns(*window, tree, 3);
        return blue.empty() ? std::pair{-1, -1}
                            : std::pair{*std::min_element(blue.begin(), blue.end()),
                                        *std::max_element(blue.begin(), blue.end())};
    };
    // The screen may show the header a moment after its draw: read it until it does.
    std::pair<int, int> shown;
    auto spanOnceShown = [&](const std::function<bool(std::pair<int, int>)>& ready) {
        // Each poll stores its span in shown, so the checks see the last span read.
        runUntil([&] { return ready(shown = span()); });
        return shown;
    };
    const auto [zeroLeft, zeroRight] =
        spanOnceShown([](auto s) { return s.first >= 0; });  // "0" first
    // For a header 100 pixels wide, the rightmost blue column must be 93, 94 or 95.
    EXPECT_GE(zeroRight, width - 4 - 3) << "ends 4 pixels short of the right edge";
    EXPECT_LT(zeroRight, width - 4);

    form->FOnTot = 123456;
    // Notifying the grid makes it redraw its headers with the new total.
    form->MonitorStringGrid.OnStateChange();
    const auto [left, right] =
        spanOnceShown([&](auto s) { return s.first >= 0 && s.first < zeroLeft - 20; });
    EXPECT_EQ(right, zeroRight);
    EXPECT_LT(left, zeroLeft - 20) << "the longer total grows to the left";
    EXPECT_GT(left, width / 3) << "the caption keeps the left";
    // Only the totals' header is blue; the first column's header shows none.
    EXPECT_EQ(bluePixelColumns(*window, tree, 0), std::vector<int>{}) << "column 0 has none";
}
