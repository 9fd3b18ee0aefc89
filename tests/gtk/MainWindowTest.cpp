/*
 * Tests the GTK main window against the form model it mirrors, in two fixtures. MainWindowTest
 * builds a bare MainWindow over the form that LogFixture provides. SettingsWindowTest writes a
 * settings file and builds the whole program around it: the form, its handlers, the grid commands,
 * the window and the item dialogs. Each test drives one side, either the widgets (set_active,
 * clicked, events built by hand) or the form, and checks the other. Effects that reach the screen
 * or the log view through the main loop, such as placement, log intake and closing, are awaited
 * with runUntil rather than checked at once.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "core/ItemLists.h"
#include "core/QuorBase.h"
#include "gtk/GtkFixture.h"
#include "support/LogFixture.h"
#include "ui/GridCommands.h"
#include "ui/Window.h"
#include "ui/gtk/Application.h"
#include "ui/gtk/DialogWindow.h"
#include "ui/gtk/LogView.h"
#include "ui/gtk/MainWindow.h"

namespace {

using Strings = std::vector<std::string>;
using namespace std::string_literals;
using namespace gtkfixtures;

// The value a renderer shows for a row: the column's cell data applied to that row.
Gtk::CellRenderer* rendered(Gtk::TreeView& tree, int col, int row) {
    // The row index becomes a path string such as "2", so the row must exist in the model; nothing
    // here checks that.
    auto* column = tree.get_column(col);
    auto it = tree.get_model()->get_iter(Gtk::TreePath(std::to_string(row)));
    // A column's renderer is shared by all rows, so running the column's cell data for this row
    // makes the renderer's properties hold that row's values only until the next call.
    column->cell_set_cell_data(tree.get_model(), it, false, false);
    return column->get_first_cell();
}

// Runs act once on the first message box that shows, from the loop that the box runs.
sigc::connection whenABoxShows(std::function<void(Gtk::MessageDialog&)> act) {
    // The timer polls every 10 ms, so it also fires inside the loop that a modal box runs.
    // Returning false after act removes the source, which makes act run once; callers still
    // disconnect, for the case where no box ever showed.
    return Glib::signal_timeout().connect(
        [act = std::move(act)] {
            for (Gtk::Window* w : Gtk::Window::list_toplevels())
                if (auto* box = dynamic_cast<Gtk::MessageDialog*>(w); box && box->get_visible()) {
                    act(*box);
                    return false;
                }
            return true;
        },
        10);
}

}  // namespace

// The window is built over the form member that LogFixture::SetUp provides, so the skip has to
// come first, before any GTK object is made.
class MainWindowTest : public LogFixture {
protected:
    void SetUp() override {
        if (!displayReady()) GTEST_SKIP() << "no display";
        LogFixture::SetUp();
        window = std::make_unique<MainWindow>(*form);
    }
    void TearDown() override {
        // The window refers to the form, so it is destroyed before LogFixture tears the form down.
        window.reset();
        LogFixture::TearDown();
    }
    std::unique_ptr<MainWindow> window;
};

TEST_F(MainWindowTest, WidgetTreeShowsTheFormsTabsAndColumns) {
    EXPECT_EQ(window->get_title(), "Quorvane - Made by Veskor");
    EXPECT_FALSE(window->get_resizable());

    auto* tabs = find<Gtk::Notebook>(*window, "TabControl");
    ASSERT_NE(tabs, nullptr);
    Strings captions;
    for (int i = 0; i < tabs->get_n_pages(); ++i)
        captions.push_back(tabs->get_tab_label_text(*tabs->get_nth_page(i)));
    EXPECT_EQ(captions,
              (Strings{"Proxy server", "Port mapper", "Domain resolver", "Access restriction",
                       "Traffic monitor", "Settings manager", "About"}));

    for (const TStringGrid* grid :
         {&form->ProxyStringGrid, &form->MapperStringGrid, &form->DomainStringGrid,
          &form->AccessStringGrid, &form->MonitorStringGrid}) {
        SCOPED_TRACE(grid->Name);
        Gtk::TreeView& tree = treeOf(*window, grid->Name);
        // Every grid's view has one column past the declared ones, with an empty title, which
        // fills the remaining width.
        ASSERT_EQ(static_cast<int>(tree.get_n_columns()), grid->ColumnCount() + 1)
            << "and a filler";
        EXPECT_EQ(tree.get_column(grid->ColumnCount())->get_title(), "");
        for (int i = 0; i < grid->ColumnCount(); ++i) {
            const TColumn& layout = grid->Columns[static_cast<size_t>(i)];
            EXPECT_EQ(tree.get_column(i)->get_title(), layout.Header);
            EXPECT_EQ(tree.get_column(i)->get_fixed_width(), layout.Width);
            // A column draws with a toggle renderer exactly when its layout is a check column.
            const bool isToggle =
                dynamic_cast<Gtk::CellRendererToggle*>(tree.get_column(i)->get_first_cell());
            EXPECT_EQ(isToggle, layout.IsCheck) << layout.Header;
        }
        EXPECT_EQ(tree.get_selection()->get_mode(), Gtk::SELECTION_SINGLE);
    }
    auto* logo = find<Gtk::Image>(*window, "LogoImage");
    ASSERT_NE(logo, nullptr);
    EXPECT_EQ(logo->get_pixbuf()->get_width(), 128);
    EXPECT_EQ(logo->get_pixbuf()->get_height(), 128);
}

TEST_F(MainWindowTest, GridsDrawTicksStripesAndFollowTheSelection) {
    TStringGrid& grid = form->AccessStringGrid;
    grid.BeginUpdate();
    // Column 5 holds "N" only on row 1, so its tick is off there and on for rows 0 and 2. Rows are
    // striped, with the cell background set only on odd rows.
    grid.SetRowCount(3);
    for (int r = 0; r < 3; ++r) {
        grid.SetCells(0, r, "Access" + std::to_string(r + 1));
        grid.SetCells(5, r, r == 1 ? "N" : "Y");
        grid.SetCells(6, r, "N");
    }
    grid.EndUpdate();

    Gtk::TreeView& tree = treeOf(*window, grid.Name);
    ASSERT_EQ(tree.get_model()->children().size(), 3u);
    auto* name = static_cast<Gtk::CellRendererText*>(rendered(tree, 0, 2));
    EXPECT_EQ(name->property_text().get_value(), "Access3");
    EXPECT_FALSE(name->property_cell_background_set().get_value()) << "row 2 is even";
    auto* allow = static_cast<Gtk::CellRendererToggle*>(rendered(tree, 5, 1));
    EXPECT_FALSE(allow->get_active());
    EXPECT_TRUE(allow->property_cell_background_set().get_value()) << "row 1 is odd";
    EXPECT_TRUE(static_cast<Gtk::CellRendererToggle*>(rendered(tree, 5, 0))->get_active());

    // Selection travels both ways: from the view to grid.Selected and from SetSelected to the
    // view. Shrinking the grid to one row drops the selected row 2 and leaves nothing selected.
    tree.get_selection()->select(Gtk::TreePath("1"));
    EXPECT_EQ(grid.Selected(), 1);
    grid.SetSelected(2);
    EXPECT_TRUE(tree.get_selection()->is_selected(Gtk::TreePath("2")));
    grid.SetRowCount(1);
    EXPECT_EQ(tree.get_model()->children().size(), 1u);
    EXPECT_EQ(tree.get_selection()->count_selected_rows(), 0);
}

namespace {

// A press of the first button at x, y of the tree's rows, as the user's click arrives.
void click(Gtk::TreeView& tree, int x, int y) {
    // The event goes to the tree's bin window, the area of the rows below the headers, so x and y
    // are row coordinates. The window is referenced because gdk_event_free releases the event's
    // window.
    GdkEvent* event = gdk_event_new(GDK_BUTTON_PRESS);
    event->button.window = GDK_WINDOW(g_object_ref(tree.get_bin_window()->gobj()));
    event->button.x = x;
    event->button.y = y;
    event->button.button = 1;
    gdk_event_set_device(
        event, gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default())));
    // gtk_widget_event hands the press straight to the tree, without a trip through the main loop.
    gtk_widget_event(GTK_WIDGET(tree.gobj()), event);
    gdk_event_free(event);
}

}  // namespace

TEST_F(MainWindowTest, ColumnsKeepTheirWidthsAndAClickBesideTheLastHitsNoCell) {
    // The window has to be shown before the columns get real widths that can be measured.
    window->show();
    struct Case {
        TMainForm::Tab tab;
        TStringGrid& grid;
    };
    for (const Case& c : {Case{TMainForm::ProxyTab, form->ProxyStringGrid},
                          Case{TMainForm::MapperTab, form->MapperStringGrid},
                          Case{TMainForm::DomainTab, form->DomainStringGrid},
                          Case{TMainForm::AccessTab, form->AccessStringGrid}}) {
        SCOPED_TRACE(c.grid.Name);
        c.grid.SetRowCount(1);
        form->TabControl.SetTabIndex(c.tab);
        Gtk::TreeView& tree = treeOf(*window, c.grid.Name);
        // The index of the last declared column, with the filler left out.
        const int last = c.grid.ColumnCount() - 1;
        ASSERT_TRUE(
            runUntil([&] { return tree.get_mapped() && tree.get_column(last)->get_width() > 0; }));
        // For example, declared widths of 100 and 80 give right = 180, so a click at x 190 falls
        // in the filler and one at 175 falls in the last column.
        int right = 0;  // where the declared widths end
        for (int i = 0; i <= last; ++i) {
            const int width = c.grid.Columns[static_cast<size_t>(i)].Width;
            EXPECT_EQ(tree.get_column(i)->get_width(), width);
            right += width;
        }
        // The click at right + 10 has to land inside the view but past every declared column.
        ASSERT_LT(right + 10, tree.get_allocated_width()) << "the view is wider than its columns";

        std::vector<std::pair<int32_t, int32_t>> clicked;
        // The id lets the handler be disconnected at the end of each case, so it never outlives
        // the local vector it fills.
        const int id = c.grid.OnCellClick.Connect(
            [&](int32_t col, int32_t row) { clicked.emplace_back(col, row); });
        Gdk::Rectangle cell;
        tree.get_cell_area(Gtk::TreePath("0"), *tree.get_column(last), cell);
        // The vertical middle of row 0.
        const int y = cell.get_y() + cell.get_height() / 2;
        // The view takes clicks on its rows once it has laid them out.
        ASSERT_TRUE(runUntil([&] {
            Gtk::TreePath path;
            Gtk::TreeViewColumn* column;
            int cellX, cellY;
            return tree.get_path_at_pos(right - 5, y, path, column, cellX, cellY);
        }));
        // A press in the filler fires no OnCellClick; a press 5 px inside the last column fires it
        // once, with (last, 0).
        click(tree, right + 10, y);
        EXPECT_TRUE(clicked.empty()) << "beside the last column";
        click(tree, right - 5, y);
        EXPECT_EQ(clicked, (std::vector<std::pair<int32_t, int32_t>>{{last, 0}}));
        c.grid.OnCellClick.Disconnect(id);
    }
}

TEST_F(MainWindowTest, ControlsAndModelStayInStep) {
    auto* edit = find<Gtk::Button>(*window, "EditProxyButton");
    ASSERT_NE(edit, nullptr);
    EXPECT_FALSE(edit->get_sensitive());
    // Enabling the button on the form side reaches the widget's sensitivity.
    form->EditProxyButton.SetEnabled(true);
    EXPECT_TRUE(edit->get_sensitive());

    int clicks = 0;
    form->StartButtonClick = [&] { ++clicks; };
    find<Gtk::Button>(*window, "StartButton")->clicked();
    EXPECT_EQ(clicks, 1);

    auto* logBox = find<Gtk::CheckButton>(*window, "LogCheckBox");
    // The check box is tied both ways to the form, and ticking it also sets Core.LogToFile.
    logBox->set_active(true);
    EXPECT_TRUE(form->LogCheckBox.IsChecked());
    EXPECT_TRUE(Core.LogToFile.Value());
    form->LogCheckBox.SetChecked(false);
    EXPECT_FALSE(logBox->get_active());

    find<Gtk::Entry>(*window, "TimeEdit")->set_text("hh:nn");
    EXPECT_EQ(Core.TimeFormat.Value(), "hh:nn");

    auto* combo = find<Gtk::ComboBoxText>(*window, "DomainComboEdit");
    EXPECT_EQ(combo->get_active_row_number(), 1);
    // Choosing row 6 of the drop-down puts that row's text into the form's combo edit.
    combo->set_active(6);
    EXPECT_EQ(form->DomainComboEdit.Text(), "1.0.0.1");

    window->show();
    auto* tabs = find<Gtk::Notebook>(*window, "TabControl");
    // Switching to the monitor page sets both TabIndex and Core.MonitorShown. Hiding the window
    // clears MonitorShown although the tab stays the same.
    tabs->set_current_page(TMainForm::MonitorTab);
    EXPECT_EQ(form->TabControl.TabIndex(), TMainForm::MonitorTab);
    EXPECT_TRUE(Core.MonitorShown.Value());
    window->hide();
    EXPECT_FALSE(Core.MonitorShown.Value());
}

TEST_F(MainWindowTest, WindowFollowsTheFormsVisibilityAndPosition) {
    // Showing follows SetVisible at once, but the window manager applies the position later, so
    // the test waits for it.
    form->SetVisible(true);
    EXPECT_TRUE(window->get_visible());
    form->SetPosition(40, 50);
    EXPECT_TRUE(runUntil([&] {
        int x, y;
        window->get_position(x, y);
        return x == 40 && y == 50;
    }));
    form->SetVisible(false);
    EXPECT_FALSE(window->get_visible());
}

// A coordinate the form leaves unset stays where the layout put the window.
TEST_F(MainWindowTest, HalfAPositionKeepsTheOtherCoordinate) {
    // The position is read before the form sets any, and x > 0 is taken as the mark of the window
    // being centred.
    int centredX, centredY;
    window->get_position(centredX, centredY);
    ASSERT_GT(centredX, 0) << "centred on the screen";
    form->SetPosition(std::nullopt, 50);
    form->SetVisible(true);
    EXPECT_TRUE(runUntil([&] {
        int x, y;
        window->get_position(x, y);
        return x == centredX && y == 50;
    }));
}

TEST_F(MainWindowTest, ExceptionInAHandlerBecomesALogLine) {
    // The newline in the exception text comes out as a space in the log line.
    form->StartButtonClick = [] { throw std::runtime_error("Address already in use\nPort 1080"); };
    find<Gtk::Button>(*window, "StartButton")->clicked();
    EXPECT_EQ(Texts(), (Strings{"[Exception] Exception: Address already in use Port 1080"}));
}

TEST_F(MainWindowTest, LinesFromWorkersReachTheLogView) {
    MainThreadPump pump;
    window->show();
    form->TabControl.SetTabIndex(TMainForm::MonitorTab);
    auto* view = find<LogView>(*window, "LogMemo");
    ASSERT_NE(view, nullptr);
    // 4 threads of 50 lines each give 200 lines, numbered 0 to 199 by t * 50 + i, so every line is
    // distinct.
    constexpr int kThreads = 4, kLines = 50;
    std::atomic<int> finished{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kLines; ++i)
                LogLine("[Main] line " + std::to_string(t * kLines + i));
            ++finished;
        });
    // The loop keeps running while the workers log, so work they hand to the main thread gets
    // served. The threads are joined before the assert, because destroying a joinable std::thread
    // ends the program.
    const bool done = runUntil([&] { return finished == kThreads; });
    for (auto& th : threads) th.join();
    ASSERT_TRUE(done);
    EXPECT_EQ(Lines().size(), static_cast<size_t>(kThreads * kLines));

    // The view takes the lines in a moment later and shows the newest at the bottom.
    ASSERT_TRUE(runUntil([&] { return view->TakenEnd() == form->LogMemo.End(); }));
    const Strings shown = view->ShownLines();
    ASSERT_FALSE(shown.empty());
    // Only the lines that fit the view's height are drawn, fewer than the 200 logged.
    EXPECT_LT(shown.size(), Lines().size());  // only what fits is drawn
    EXPECT_EQ(shown.back(), Lines().back());

    // Clearing the memo empties the view at once.
    form->LogMemo.Clear();
    EXPECT_TRUE(view->ShownLines().empty());
}

TEST_F(MainWindowTest, HiddenLogViewTakesNothingInAndCatchesUpWhenShown) {
    window->show();
    auto* view = find<LogView>(*window, "LogMemo");
    ASSERT_NE(view, nullptr);
    ASSERT_NE(form->TabControl.TabIndex(), TMainForm::MonitorTab);
    // More lines than the memo keeps arrive while another tab is shown.
    for (int batch = 0; batch < 3; ++batch) {
        Strings lines;
        for (int i = 0; i < 50000; ++i)
            lines.push_back("line " + std::to_string(batch * 50000 + i));
        form->LogMemo.AddLines(std::move(lines));
    }
    // While the monitor tab is not shown, the view takes nothing in and has no intake queued.
    EXPECT_EQ(view->TakenEnd(), 0u);
    EXPECT_FALSE(view->IntakePending());

    // Showing the tab starts the intake, which catches up to the memo's end.
    form->TabControl.SetTabIndex(TMainForm::MonitorTab);
    ASSERT_TRUE(runUntil([&] { return view->TakenEnd() == form->LogMemo.End(); }));
    const Strings shown = view->ShownLines();
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.back(), "line 149999");
    // What is shown is the tail of Lines(): its first line sits shown.size() lines from the end.
    EXPECT_EQ(shown.front(), Lines()[Lines().size() - shown.size()]);
}

TEST_F(MainWindowTest, LogLinesDraggedOverAreCopied) {
    window->show();
    form->TabControl.SetTabIndex(TMainForm::MonitorTab);
    form->LogMemo.AddLines({"one", "", "three", "four"});
    auto* view = find<LogView>(*window, "LogMemo");
    ASSERT_TRUE(
        runUntil([&] { return view->TakenEnd() == form->LogMemo.End() && view->get_realized(); }));
    ASSERT_EQ(view->ShownLines().front(), "one");
    // The lines widget is the grid's child at 0, 0. The height of one line is the logical height
    // of "M" in its Pango layout, converted to pixels by PANGO_SCALE.
    Gtk::Widget& lines = *static_cast<Gtk::Grid*>(view->get_child())->get_child_at(0, 0);
    const int lineHeight =
        lines.create_pango_layout("M")->get_logical_extents().get_height() / PANGO_SCALE;
    // Each event is sent to the lines widget's own window; the reference is taken because
    // gdk_event_free releases it.
    auto send = [&](GdkEventType type, auto fill) {
        GdkEvent* event = gdk_event_new(type);
        event->any.window = static_cast<GdkWindow*>(g_object_ref(lines.get_window()->gobj()));
        fill(*event);
        gtk_widget_event(lines.gobj(), event);
        gdk_event_free(event);
    };
    // The press at y 4 lands in the first line. A motion with button 1 held to 4 + 2 * lineHeight
    // reaches the third line. Ctrl+C then copies lines one to three, and the empty second line
    // stays as an empty line.
    send(GDK_BUTTON_PRESS, [](GdkEvent& e) {
        e.button.button = 1;
        e.button.y = 4;
    });
    send(GDK_MOTION_NOTIFY, [&](GdkEvent& e) {
        e.motion.state = GDK_BUTTON1_MASK;
        e.motion.y = 4 + 2 * lineHeight;
    });
    send(GDK_KEY_PRESS, [](GdkEvent& e) {
        e.key.keyval = GDK_KEY_c;
        e.key.state = GDK_CONTROL_MASK;
    });
    // wait_for_text runs a loop until the clipboard answers.
    EXPECT_EQ(Gtk::Clipboard::get()->wait_for_text(), "one\n\nthree");
}

TEST_F(MainWindowTest, LinesWithBytesThatAreNoTextStillReachTheLogView) {
    window->show();
    form->TabControl.SetTabIndex(TMainForm::MonitorTab);
    // An item's name from a hand-edited settings file or a peer's bytes in an error text.
    LogMemoLine("[Proxy\xff] Started");
    // The s suffix keeps the embedded NUL in the string. The view shows it, like the 0xff byte, as
    // U+FFFD, while Lines() still counts the three lines.
    LogMemoLine("nul\0inside"s);
    LogMemoLine("[Main] plain");
    auto* view = find<LogView>(*window, "LogMemo");
    ASSERT_TRUE(runUntil([&] { return view->TakenEnd() == form->LogMemo.End(); }));
    EXPECT_EQ(view->ShownLines(),
              (Strings{"[Proxy\uFFFD] Started", "nul\uFFFDinside", "[Main] plain"}));
    EXPECT_EQ(Lines().size(), 3u);
}

TEST_F(MainWindowTest, CloseGoesThroughTheFormsHandler) {
    int closed = 0;
    window->OnClosed = [&] { ++closed; };
    window->show();

    int asked = 0;
    // asked is at least 1 after the increment, so the handler returns false each time and refuses
    // the close.
    form->FormClose = [&] { return ++asked == 0; };
    window->close();
    EXPECT_TRUE(runUntil([&] { return asked == 1; }));
    EXPECT_TRUE(window->get_visible());
    EXPECT_EQ(closed, 0);

    // An exception thrown from the close handler turns into a log line, and the window stays open.
    form->FormClose = []() -> bool { throw std::runtime_error("Cannot create file"); };
    window->close();
    EXPECT_TRUE(runUntil([&] { return !Lines().empty(); }));
    EXPECT_TRUE(window->get_visible());
    EXPECT_EQ(Texts(), (Strings{"[Exception] Exception: Cannot create file"}));

    // Only a handler that returns true lets the window close and OnClosed run.
    form->FormClose = [] { return true; };
    window->close();
    EXPECT_TRUE(runUntil([&] { return closed == 1; }));
    EXPECT_FALSE(window->get_visible());
}

// A signal's close waits for the handler whose message box is open: the box is answered,
// the handler goes on, and the window closes after it, even when the close fails.
TEST_F(MainWindowTest, SignalCloseAnswersAnOpenBoxAndClosesAfterItsHandler) {
    int closed = 0;
    window->OnClosed = [&] { ++closed; };
    window->show();
    int calls = 0;
    form->CloseOnSignal = [&]() -> bool {
        ++calls;
        throw std::runtime_error("Cannot create file");
    };
    // ShowError blocks in the box's own loop. The timer fires inside that loop and asks for a
    // close by signal, which answers the box.
    auto signal = whenABoxShows([&](Gtk::MessageDialog&) { window->CloseOnSignal(); });
    ShowError("No servers were started");  // returns once the box is answered
    signal.disconnect();
    // The close handler is not run inside the nested loop; it runs from the main loop once
    // ShowError has returned, and its exception is logged while the window still closes.
    EXPECT_EQ(calls, 0) << "not inside the handler that showed the box";
    EXPECT_TRUE(runUntil([&] { return closed == 1; }));
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(window->get_visible());
    EXPECT_EQ(Texts(), (Strings{"[Exception] Exception: Cannot create file"}));
}

TEST_F(MainWindowTest, SignalCloseAnswersAQuestionNoAndStillCloses) {
    int closed = 0;
    window->OnClosed = [&] { ++closed; };
    window->show();
    form->CloseOnSignal = [] { return true; };
    auto signal = whenABoxShows([&](Gtk::MessageDialog&) { window->CloseOnSignal(); });
    // The signal answers the question with no, so ConfirmBox returns false, and the window still
    // closes afterwards.
    const bool agreed = form->ConfirmBox("Really delete?");
    signal.disconnect();
    EXPECT_FALSE(agreed) << "a shutdown must not delete what the box asked about";
    EXPECT_TRUE(runUntil([&] { return closed == 1; }));
}

TEST_F(MainWindowTest, ErrorBoxIsModalWithTheMessage) {
    ASSERT_TRUE(form->ErrorBox);
    std::string shown;
    auto answer = whenABoxShows([&](Gtk::MessageDialog& box) {
        shown = box.property_text().get_value();
        EXPECT_TRUE(box.get_modal());
        // The response ends the box's loop, which lets ShowError return.
        box.response(Gtk::RESPONSE_OK);
    });
    ShowError("No servers were started");  // returns once the box is answered
    answer.disconnect();
    EXPECT_EQ(shown, "No servers were started");
    // An error shown in a box writes no log line.
    EXPECT_TRUE(Lines().empty());
}

// The real window with its behaviour and its item dialogs, started from a settings file
// as the program starts: what the boxes of the "Domain resolver" tab and of a dialog show,
// what their controls hold and what the file gets, however the user edits them and however
// the edit is committed.
class SettingsWindowTest : public LogFixture {
protected:
    void SetUp() override {
        if (!displayReady()) GTEST_SKIP() << "no display";
        LogFixture::SetUp();
    }
    void TearDown() override {
        end();
        LogFixture::TearDown();
    }
    // The settings file is written into the folder FAppPath points to before TMainForm is built.
    // The window is shown before FormActivate, as at program start.
    void start(const std::string& settings) {
        InitQuor();
        FAppPath = folder.Slash();
        std::ofstream(folder.Path() / "Quorvane.ini") << settings;
        form = std::make_unique<TMainForm>();
        MainForm = form.get();
        handlers = installMainWindow(*form, Desktop{});
        installGridCommands(*form);
        window = std::make_unique<MainWindow>(*form);
        dialogs = std::make_unique<ItemDialogs>(*form);
        dialogViews = std::make_unique<ItemDialogWindows>(*dialogs);
        window->OnClosed = [this] { closed = true; };
        window->show();
        form->FormActivate();
    }
    // Objects are destroyed in the reverse order of start. FProxyList is global, so it is emptied,
    // and the next start holds only the items of its own file.
    void end() {
        dialogViews.reset();
        dialogs.reset();
        window.reset();
        handlers.reset();
        FProxyList.Clear();
        closed = false;
    }
    // The value of the first key of that name as the file has it now.
    std::string saved(const std::string& key) const {
        const std::string text = fixtures::ReadFile(folder.Path() / "Quorvane.ini");
        const auto at = text.find("\n" + key + "=");
        if (at == std::string::npos) return "(none)";
        const auto from = at + key.size() + 2;
        return text.substr(from, text.find('\n', from) - from);
    }
    // Both getters dereference find's result without a check; the named widgets are expected to
    // exist once start has run.
    Gtk::ComboBoxText& server() { return *find<Gtk::ComboBoxText>(*window, "DomainComboEdit"); }
    Gtk::Entry& interval() { return *find<Gtk::Entry>(*window, "DomainNumberBox"); }
    // Closing goes through the main loop, and OnClosed marks the window closed.
    void closeWindow() {
        window->close();
        ASSERT_TRUE(runUntil([&] { return closed; }));
    }

    std::unique_ptr<WindowHandlers> handlers;
    std::unique_ptr<MainWindow> window;
    std::unique_ptr<ItemDialogs> dialogs;
    std::unique_ptr<ItemDialogWindows> dialogViews;
    bool closed = false;
};

TEST_F(SettingsWindowTest, TheCommittedBoxesAreWhatIsUsedAndSaved) {
    struct Action {
        std::string what;
        std::function<void()> act;
        std::string server, interval;          // what the boxes then show
        bool typing;                           // of which nothing is committed yet
        std::string usedServer, usedInterval;  // once committed
    };
    const Action actions[] = {
        {"the entry the loaded server replaced is chosen", [this] { server().set_active(1); },
         "0.0.0.0", "10", false, "0.0.0.0", "10"},
        {"a heading is chosen", [this] { server().set_active(13); }, "2001:4860:4860::8888", "10",
         false, "2001:4860:4860::8888", "10"},
        {"both are typed without Enter",
         [this] {
             server().get_entry()->set_text("9.9.9.9");
             interval().set_text("30");
         },
         "9.9.9.9", "30", true, "9.9.9.9", "30"},
        {"a word is typed", [this] { server().get_entry()->set_text("word"); }, "word", "10", true,
         "0.0.0.0", "10"},
        {"a word is typed and committed",
         [this] {
             server().get_entry()->set_text("word");
             server().get_entry()->activate();
         },
         "0.0.0.0", "10", false, "0.0.0.0", "10"},
        {"an interval past the limit is typed", [this] { interval().set_text("2000"); }, "8.8.8.8",
         "2000", true, "8.8.8.8", "1440"},
        {"a negative interval is typed", [this] { interval().set_text("-5"); }, "8.8.8.8", "-5",
         true, "8.8.8.8", "0"},
    };
    struct Ending {
        std::string what;
        std::function<void()> end;
    };
    const Ending endings[] = {
        {"the close button", [this] { closeWindow(); }},
        {"a signal", [this] { window->CloseOnSignal(); }},
        {"Save", [this] { find<Gtk::Button>(*window, "SaveButton")->clicked(); }},
    };
    // 7 actions times 3 endings make 21 runs, each from a fresh start and end.
    for (const Action& a : actions)
        for (const Ending& e : endings) {
            SCOPED_TRACE(a.what + ", then " + e.what);
            start("[Quorvane]\nDNS=8.8.8.8\nDNSInt=10\nExit=0\n");
            ASSERT_EQ(server().get_entry_text(), "8.8.8.8");
            a.act();
            EXPECT_EQ(server().get_entry_text(), a.server);
            EXPECT_EQ(interval().get_text(), a.interval);
            EXPECT_EQ(Core.DomainServer(), a.typing ? "8.8.8.8" : a.usedServer);
            EXPECT_EQ(form->DomainNumberBox.Value(), a.typing ? 10 : std::stoi(a.usedInterval));
            // Each ending, whether close, signal or Save, commits what is typed and writes the
            // file.
            e.end();
            EXPECT_EQ(server().get_entry_text(), a.usedServer);
            EXPECT_EQ(interval().get_text(), a.usedInterval);
            EXPECT_EQ(Core.DomainServer(), a.usedServer);
            EXPECT_EQ(saved("DNS"), a.usedServer);
            EXPECT_EQ(saved("DNSInt"), a.usedInterval);
            end();
        }
}

// Keystrokes as the user gives them: the box keeps the text as typed, with the cursor where
// the keys left it, and the control its value, until the edit is committed; then the box
// shows the value within its limits and the file gets it.
TEST_F(SettingsWindowTest, TypingStaysAsTypedUntilCommitted) {
    struct Edit {
        std::string what;
        std::function<Gtk::Entry&()> box;
        std::function<void(Gtk::Entry&)> keys;
        std::string typed;                  // what the box shows after the keys
        int cursor;                         // and where its cursor is
        std::function<std::string()> held;  // the control's value
        std::string before;                 // its value before the commit
        std::function<void(Gtk::Entry&)> commit;
        std::string after;  // what the box shows and the control holds after it
        std::string key;    // and the settings file's key that gets it
    };
    // The [Web] section of the settings gives one proxy item with Port=8080. Selecting row 0 and
    // clicking Edit opens its dialog, and the port box is found through the dialog's view.
    const auto dialogPort = [this]() -> Gtk::Entry& {
        form->ProxyStringGrid.SetSelected(0);
        form->EditProxyButton.Click();
        return *static_cast<Gtk::Entry*>(dialogViews->Proxy.WidgetOf(dialogs->Proxy.PortNumberBox));
    };
    const auto port = [this] { return std::to_string(dialogs->Proxy.PortNumberBox.Value()); };
    const auto dialogSave = [this](Gtk::Entry&) {
        find<Gtk::Button>(dialogViews->Proxy, "SaveButton")->clicked();
    };
    const auto chosenServer = [this]() -> Gtk::Entry& {
        server().set_active(1);  // "0.0.0.0" from the drop-down list
        return *server().get_entry();
    };
    const auto dns = [] { return Core.DomainServer(); };
    const auto minutes = [this] { return std::to_string(form->DomainNumberBox.Value()); };
    // Return goes through pressKey, so it reaches the entry by the same key binding a user's Enter
    // takes.
    const auto enter = [](Gtk::Entry& e) { pressKey(e, GDK_KEY_Return); };
    const auto save = [this](Gtk::Entry&) { find<Gtk::Button>(*window, "SaveButton")->clicked(); };
    const auto close = [this](Gtk::Entry&) { closeWindow(); };
    const auto keys = [](std::vector<guint> keys) {
        return [keys](Gtk::Entry& e) {
            for (const guint k : keys) pressKey(e, k);
        };
    };
    // Home, 9, Delete on "600" gives "9600" and then "900", with the cursor at 1. End, 0 on "600"
    // gives "6000", which Enter commits as 1440. A port emptied by BackSpace keeps 8080 when Save
    // commits it.
    const Edit edits[] = {
        {"a dialog's port: 9 inserted in front past the limit, the old first digit deleted",
         dialogPort, keys({GDK_KEY_Home, GDK_KEY_9, GDK_KEY_Delete}), "9080", 1, port, "8080",
         dialogSave, "9080", "Port"},
        {"a dialog's port: every digit deleted from the end, then Save", dialogPort,
         keys({GDK_KEY_End, GDK_KEY_BackSpace, GDK_KEY_BackSpace, GDK_KEY_BackSpace,
               GDK_KEY_BackSpace}),
         "", 0, port, "8080", dialogSave, "8080", "Port"},
        {"the interval: 9 inserted in front, the old first digit deleted, the window closed",
         [this]() -> Gtk::Entry& { return interval(); },
         keys({GDK_KEY_Home, GDK_KEY_9, GDK_KEY_Delete}), "900", 1, minutes, "600", close, "900",
         "DNSInt"},
        {"the interval past its limit, then Enter", [this]() -> Gtk::Entry& { return interval(); },
         keys({GDK_KEY_End, GDK_KEY_0}), "6000", 4, minutes, "600", enter, "1440", "DNSInt"},
        {"a chosen server edited at its end, then Save", chosenServer,
         keys({GDK_KEY_End, GDK_KEY_BackSpace, GDK_KEY_5}), "0.0.0.5", 7, dns, "0.0.0.0", save,
         "0.0.0.5", "DNS"},
        {"a server typed over, then an entry chosen",
         [this]() -> Gtk::Entry& { return *server().get_entry(); }, keys({GDK_KEY_End, GDK_KEY_1}),
         "8.8.8.81", 8, dns, "8.8.8.8", [this](Gtk::Entry&) { server().set_active(6); }, "1.0.0.1",
         "DNS"},
        {"a server half typed, then the window closed",
         [this]() -> Gtk::Entry& { return *server().get_entry(); },
         keys({GDK_KEY_End, GDK_KEY_period, GDK_KEY_9}), "8.8.8.8.9", 9, dns, "8.8.8.8", close,
         "0.0.0.0", "DNS"},
    };
    for (const Edit& e : edits) {
        SCOPED_TRACE(e.what);
        start(
            "[Quorvane]\nDNS=8.8.8.8\nDNSInt=600\nExit=0\nPage=2\n\n[Web]\nType=Proxy\nHost=127.0."
            "0.1\n"
            "Port=8080\n");
        Gtk::Entry& box = e.box();
        // pressKey needs the entry's window, so the keys wait until the box is mapped.
        ASSERT_TRUE(runUntil([&] { return box.get_mapped(); }));
        e.keys(box);
        EXPECT_EQ(box.get_text(), e.typed);
        EXPECT_EQ(box.get_position(), e.cursor);
        EXPECT_EQ(e.held(), e.before);
        e.commit(box);
        EXPECT_EQ(box.get_text(), e.after);
        EXPECT_EQ(e.held(), e.after);
        if (!closed) closeWindow();  // which writes the file, when the commit did not
        EXPECT_EQ(saved(e.key), e.after);
        end();
    }
}
