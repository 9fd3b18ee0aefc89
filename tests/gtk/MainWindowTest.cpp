#include "ui/gtk/MainWindow.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "gtk/GtkFixture.h"
#include "support/LogFixture.h"
#include "ui/gtk/Application.h"

namespace {

using Strings = std::vector<std::string>;
using namespace std::string_literals;
using namespace gtkfixtures;

// The value a renderer shows for a row: the column's cell data applied to that row.
Gtk::CellRenderer* rendered(Gtk::TreeView& tree, int col, int row) {
    auto* column = tree.get_column(col);
    auto it = tree.get_model()->get_iter(Gtk::TreePath(std::to_string(row)));
    column->cell_set_cell_data(tree.get_model(), it, false, false);
    return column->get_first_cell();
}

}  // namespace

class MainWindowTest : public LogFixture {
protected:
    void SetUp() override {
        if (!displayReady()) GTEST_SKIP() << "no display";
        LogFixture::SetUp();
        window = std::make_unique<TMainWindow>(*form);
    }
    void TearDown() override {
        window.reset();
        LogFixture::TearDown();
    }
    std::unique_ptr<TMainWindow> window;
};

TEST_F(MainWindowTest, WidgetTreeShowsTheFormsTabsAndColumns) {
    EXPECT_EQ(window->get_title(), "Quorvane - Made by Veskor");
    EXPECT_FALSE(window->get_resizable());

    auto* tabs = find<Gtk::Notebook>(*window, "TabControl");
    ASSERT_NE(tabs, nullptr);
    Strings captions;
    for (int i = 0; i < tabs->get_n_pages(); ++i) captions.push_back(tabs->get_tab_label_text(*tabs->get_nth_page(i)));
    EXPECT_EQ(captions, (Strings{"Proxy server", "Port mapper", "Domain resolver", "Access restriction",
                                 "Traffic monitor", "Settings manager", "About"}));

    for (const TStringGrid* grid : {&form->ProxyStringGrid, &form->MapperStringGrid, &form->DomainStringGrid,
                                    &form->AccessStringGrid, &form->MonitorStringGrid}) {
        SCOPED_TRACE(grid->Name);
        Gtk::TreeView& tree = treeOf(*window, grid->Name);
        ASSERT_EQ(static_cast<int>(tree.get_n_columns()), grid->ColumnCount());
        for (int i = 0; i < grid->ColumnCount(); ++i) {
            const TColumn& layout = grid->Columns[static_cast<size_t>(i)];
            EXPECT_EQ(tree.get_column(i)->get_title(), layout.Header);
            EXPECT_EQ(tree.get_column(i)->get_fixed_width(), layout.Width);
            const bool isToggle = dynamic_cast<Gtk::CellRendererToggle*>(tree.get_column(i)->get_first_cell());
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

    tree.get_selection()->select(Gtk::TreePath("1"));
    EXPECT_EQ(grid.Selected(), 1);
    grid.SetSelected(2);
    EXPECT_TRUE(tree.get_selection()->is_selected(Gtk::TreePath("2")));
    grid.SetRowCount(1);
    EXPECT_EQ(tree.get_model()->children().size(), 1u);
    EXPECT_EQ(tree.get_selection()->count_selected_rows(), 0);
}

TEST_F(MainWindowTest, ControlsAndModelStayInStep) {
    auto* edit = find<Gtk::Button>(*window, "EditProxyButton");
    ASSERT_NE(edit, nullptr);
    EXPECT_FALSE(edit->get_sensitive());
    form->EditProxyButton.SetEnabled(true);
    EXPECT_TRUE(edit->get_sensitive());

    int clicks = 0;
    form->StartButtonClick = [&] { ++clicks; };
    find<Gtk::Button>(*window, "StartButton")->clicked();
    EXPECT_EQ(clicks, 1);

    auto* logBox = find<Gtk::CheckButton>(*window, "LogCheckBox");
    logBox->set_active(true);
    EXPECT_TRUE(form->LogCheckBox.IsChecked());
    EXPECT_TRUE(form->SafeLogToFile.Value());
    form->LogCheckBox.SetChecked(false);
    EXPECT_FALSE(logBox->get_active());

    find<Gtk::Entry>(*window, "TimeEdit")->set_text("hh:nn");
    EXPECT_EQ(form->SafeTimeFormat.Value(), "hh:nn");

    auto* combo = find<Gtk::ComboBoxText>(*window, "DomainComboEdit");
    EXPECT_EQ(combo->get_active_row_number(), 1);
    combo->set_active(6);
    EXPECT_EQ(form->DomainComboEdit.Text(), "1.0.0.1");

    window->show();
    auto* tabs = find<Gtk::Notebook>(*window, "TabControl");
    tabs->set_current_page(TMainForm::MonitorTab);
    EXPECT_EQ(form->TabControl.TabIndex(), TMainForm::MonitorTab);
    EXPECT_TRUE(form->SafeMonitorShown.Value());
    window->hide();
    EXPECT_FALSE(form->SafeMonitorShown.Value());
}

TEST_F(MainWindowTest, WindowFollowsTheFormsVisibilityAndPosition) {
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
    form->StartButtonClick = [] { throw std::runtime_error("Address already in use\nPort 1080"); };
    find<Gtk::Button>(*window, "StartButton")->clicked();
    EXPECT_EQ(Texts(), (Strings{"[Exception] Exception: Address already in use Port 1080"}));
}

TEST_F(MainWindowTest, LinesFromWorkersReachTheLogView) {
    TMainThreadPump pump;
    constexpr int kThreads = 4, kLines = 50;
    std::atomic<int> finished{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kLines; ++i) LogLine("[Main] line");
            ++finished;
        });
    const bool done = runUntil([&] { return finished == kThreads; });
    for (auto& th : threads) th.join();
    ASSERT_TRUE(done);

    auto* view = find<Gtk::TextView>(*window, "LogMemo");
    const std::string text = view->get_buffer()->get_text();
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), kThreads * kLines - 1);
    EXPECT_EQ(Lines().size(), static_cast<size_t>(kThreads * kLines));

    form->LogMemo.Clear();
    EXPECT_EQ(view->get_buffer()->get_text(), "");
}

TEST_F(MainWindowTest, LinesWithBytesThatAreNoTextStillReachTheLogView) {
    // An item's name from a hand-edited settings file or a peer's bytes in an error text.
    LogMemoLine("[Proxy\xff] Started");
    LogMemoLine("nul\0inside"s);
    LogMemoLine("[Main] plain");
    const std::string text = find<Gtk::TextView>(*window, "LogMemo")->get_buffer()->get_text();
    EXPECT_EQ(text, "[Proxy\uFFFD] Started\nnul\uFFFDinside\n[Main] plain");
    EXPECT_EQ(Lines().size(), 3u);
}

TEST_F(MainWindowTest, CloseGoesThroughTheFormsHandler) {
    int closed = 0;
    window->OnClosed = [&] { ++closed; };
    window->show();

    int asked = 0;
    form->FormClose = [&] { return ++asked == 0; };
    window->close();
    EXPECT_TRUE(runUntil([&] { return asked == 1; }));
    EXPECT_TRUE(window->get_visible());
    EXPECT_EQ(closed, 0);

    form->FormClose = []() -> bool { throw std::runtime_error("Cannot create file"); };
    window->close();
    EXPECT_TRUE(runUntil([&] { return !Lines().empty(); }));
    EXPECT_TRUE(window->get_visible());
    EXPECT_EQ(Texts(), (Strings{"[Exception] Exception: Cannot create file"}));

    form->FormClose = [] { return true; };
    window->close();
    EXPECT_TRUE(runUntil([&] { return closed == 1; }));
    EXPECT_FALSE(window->get_visible());
}

TEST_F(MainWindowTest, ErrorBoxIsModalWithTheMessage) {
    ASSERT_TRUE(form->ErrorBox);
    std::string shown;
    auto answer = Glib::signal_timeout().connect(
        [&] {
            for (Gtk::Window* w : Gtk::Window::list_toplevels())
                if (auto* box = dynamic_cast<Gtk::MessageDialog*>(w); box && box->get_visible()) {
                    shown = box->property_text().get_value();
                    EXPECT_TRUE(box->get_modal());
                    box->response(Gtk::RESPONSE_OK);
                    return false;
                }
            return true;
        },
        10);
    ShowError("No servers were started");  // returns once the box is answered
    answer.disconnect();
    EXPECT_EQ(shown, "No servers were started");
    EXPECT_TRUE(Lines().empty());
}
