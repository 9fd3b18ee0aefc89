/*
 * Checks that a new main form starts with its window size, tab captions, grid columns, button
 * states and option values as laid out, and that the column-number constants name the columns they
 * index. Other tests follow the link between a form and the global Core: option controls copy
 * their values into Core, and the newest form installs Core's callbacks and takes them away when
 * it is destroyed. The remaining tests exercise single controls: grid rows, cells and selection,
 * update brackets, number-box clamping and commit, combo selection rules, disabled buttons, edit
 * length limits and the memo's line cap. The helpers flatten a grid's columns into vectors, so a
 * whole layout is compared in one EXPECT_EQ.
 */
#include <gtest/gtest.h>

#include <deque>
#include <memory>

#include "form/MainForm.h"

namespace {

// Collects each column's Header in column order, so a layout can be compared against one vector
// literal.
std::vector<std::string> headers(const TStringGrid& g) {
    std::vector<std::string> out;
    for (const TColumn& c : g.Columns) out.push_back(c.Header);
    return out;
}
std::vector<int32_t> widths(const TStringGrid& g) {
    std::vector<int32_t> out;
    for (const TColumn& c : g.Columns) out.push_back(c.Width);
    return out;
}
// Returns the indices of the IsCheck columns; it loops by index because the index itself is the
// result.
std::vector<int32_t> checkColumns(const TStringGrid& g) {
    std::vector<int32_t> out;
    for (int32_t i = 0; i < g.ColumnCount(); ++i)
        if (g.Columns[i].IsCheck) out.push_back(i);
    return out;
}

using Strings = std::vector<std::string>;
using Ints = std::vector<int32_t>;

}  // namespace

TEST(MainForm, WindowAndTabsStartAsLaidOut) {
    TMainForm f;
    EXPECT_EQ(f.Caption, "Quorvane - Made by Veskor");
    EXPECT_EQ(f.ClientWidth, 681);
    EXPECT_EQ(f.ClientHeight, 496);
    // Left and Top are optionals, and on a new form neither holds a value.
    EXPECT_FALSE(f.Left().has_value());
    EXPECT_FALSE(f.Top().has_value());
    Strings captions;
    for (const TTabItem& t : f.TabControl.Tabs) captions.push_back(t.Text);
    EXPECT_EQ(captions,
              (Strings{"Proxy server", "Port mapper", "Domain resolver", "Access restriction",
                       "Traffic monitor", "Settings manager", "About"}));
    // The form opens on the proxy tab, while the monitor tab is still found by its index constant.
    EXPECT_EQ(f.TabControl.TabIndex(), TMainForm::ProxyTab);
    EXPECT_EQ(f.TabControl.Tabs[TMainForm::MonitorTab].Name, "MonitorTabItem");

    EXPECT_FALSE(f.MonitorTimer.Enabled());
    EXPECT_EQ(f.MonitorTimer.Interval, 1000);
    EXPECT_EQ(f.StartButton.Text(), "Start");
    EXPECT_EQ(f.LeftLabel.Text(), "00:00:00");
    EXPECT_EQ(f.RightLabel.Text(), "");
    EXPECT_EQ(f.TimeLabel.Text(), "Format");
    EXPECT_FALSE(f.FStart);
    EXPECT_EQ(f.FTray, nullptr);
    EXPECT_EQ(f.FOnNow + f.FOnTot + f.FDropTot + f.FTrafNow + f.FTrafTot + f.FNameTot, 0);
    EXPECT_TRUE(f.LogMemo.Lines().empty());
}

TEST(MainForm, GridsHaveTheirColumnsAndNoRows) {
    TMainForm f;
    // Case holds a reference into f, so the table is only valid while f lives, which is the whole
    // test body.
    struct Case {
        const TStringGrid& grid;
        Strings headers;
        Ints widths;
        Ints checks;
    } cases[] = {
        {f.ProxyStringGrid,
         {"Name", "Host", "Port", "Protocol", "Enable"},
         {185, 190, 100, 100, 45},
         {4}},
        {f.MapperStringGrid,
         {"Name", "Host", "Port", "Protocol", "Enable"},
         {185, 190, 100, 100, 45},
         {4}},
        {f.DomainStringGrid, {"Name", "Host", "Protocol", "Enable"}, {238, 238, 100, 45}, {3}},
        {f.AccessStringGrid,
         {"Name", "Host", "Port", "Remote", "Port", "Allow", "Enable"},
         {128, 130, 70, 130, 70, 45, 45},
         {5, 6}},
        {f.MonitorStringGrid,
         {"R", "Name", "Online", "Total", "Drops", "Traffic", "Total"},
         {23, 125, 90, 90, 90, 114, 114},
         {0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.grid.Name);
        EXPECT_EQ(headers(c.grid), c.headers);
        EXPECT_EQ(widths(c.grid), c.widths);
        EXPECT_EQ(checkColumns(c.grid), c.checks);
        EXPECT_EQ(c.grid.RowCount(), 0);
        EXPECT_EQ(c.grid.Selected(), -1);
        // Every check column is centred; the monitor's numeric columns are checked separately
        // below.
        for (int32_t i : c.checks) EXPECT_EQ(c.grid.Columns[i].Align, TAlign::Center);
    }
    EXPECT_EQ(f.AccessStringGrid.Columns[5].Name, "AccessAllowCheckColumn");
    // Columns 2 to 6 of the monitor grid (Online through TrafficTotal) align trailing.
    for (int32_t i = 2; i <= 6; ++i)
        EXPECT_EQ(f.MonitorStringGrid.Columns[i].Align, TAlign::Trailing);
}

// The column numbers the item routines, grid commands and service use stand for the columns
// the layout puts there.
TEST(MainForm, ColumnNumbersNameTheirColumns) {
    TMainForm f;
    struct Case {
        const TStringGrid& grid;
        int32_t column;
        const char* name;
    } cases[] = {
        {f.ProxyStringGrid, kNameColumn, "ProxyNameColumn"},
        {f.ProxyStringGrid, ProxyColumn::Host, "ProxyHostColumn"},
        {f.ProxyStringGrid, ProxyColumn::Port, "ProxyPortColumn"},
        {f.ProxyStringGrid, ProxyColumn::Protocol, "ProxyProtocolColumn"},
        {f.ProxyStringGrid, ProxyColumn::Enable, "ProxyEnableCheckColumn"},
        {f.MapperStringGrid, kNameColumn, "MapperNameColumn"},
        {f.MapperStringGrid, MapperColumn::Host, "MapperHostColumn"},
        {f.MapperStringGrid, MapperColumn::Port, "MapperPortColumn"},
        {f.MapperStringGrid, MapperColumn::Protocol, "MapperProtocolColumn"},
        {f.MapperStringGrid, MapperColumn::Enable, "MapperEnableCheckColumn"},
        {f.DomainStringGrid, kNameColumn, "DomainNameColumn"},
        {f.DomainStringGrid, DomainColumn::Host, "DomainHostColumn"},
        {f.DomainStringGrid, DomainColumn::Protocol, "DomainProtocolColumn"},
        {f.DomainStringGrid, DomainColumn::Enable, "DomainEnableCheckColumn"},
        {f.AccessStringGrid, kNameColumn, "AccessNameColumn"},
        {f.AccessStringGrid, AccessColumn::OwnHost, "AccessOwnHostColumn"},
        {f.AccessStringGrid, AccessColumn::OwnPort, "AccessOwnPortColumn"},
        {f.AccessStringGrid, AccessColumn::RemHost, "AccessRemHostColumn"},
        {f.AccessStringGrid, AccessColumn::RemPort, "AccessRemPortColumn"},
        {f.AccessStringGrid, AccessColumn::Allow, "AccessAllowCheckColumn"},
        {f.AccessStringGrid, AccessColumn::Enable, "AccessEnableCheckColumn"},
        {f.MonitorStringGrid, MonitorColumn::Running, "MonitorRunningCheckColumn"},
        {f.MonitorStringGrid, MonitorColumn::Name, "MonitorNameColumn"},
        {f.MonitorStringGrid, MonitorColumn::Online, "MonitorOnlineColumn"},
        {f.MonitorStringGrid, MonitorColumn::OnlineTotal, "MonitorOnlineTotalColumn"},
        {f.MonitorStringGrid, MonitorColumn::Drops, "MonitorDropsColumn"},
        {f.MonitorStringGrid, MonitorColumn::Traffic, "MonitorTrafficColumn"},
        {f.MonitorStringGrid, MonitorColumn::TrafficTotal, "MonitorTrafficTotalColumn"},
    };
    // at() throws if a constant points past the last column, and gtest reports that as a failure
    // instead of reading out of range.
    for (const Case& c : cases)
        EXPECT_EQ(c.grid.Columns.at(static_cast<size_t>(c.column)).Name, c.name);
}

// Only the four New buttons start enabled. Every listed Edit, Delete and Drop button starts
// disabled, which agrees with each grid starting at Selected() == -1.
TEST(MainForm, OnlyNewButtonsStartEnabled) {
    TMainForm f;
    for (const TButton* b :
         {&f.NewProxyButton, &f.NewMapperButton, &f.NewDomainButton, &f.NewAccessButton})
        EXPECT_TRUE(b->Enabled()) << b->Name;
    for (const TButton* b :
         {&f.EditProxyButton, &f.DeleteProxyButton, &f.DropProxyButton, &f.EditMapperButton,
          &f.DeleteMapperButton, &f.DropMapperButton, &f.EditDomainButton, &f.DeleteDomainButton,
          &f.EditAccessButton, &f.DeleteAccessButton})
        EXPECT_FALSE(b->Enabled()) << b->Name;
    EXPECT_EQ(f.DropProxyButton.Hint, "Drop all connections");
    EXPECT_EQ(f.ClearButton.Text(), "<");
    EXPECT_EQ(f.ClearButton.Hint, "Clear log");
}

// Designated initializers keep each box paired with its caption and initial check state.
TEST(MainForm, OptionsStartInTheirInitialStates) {
    TMainForm f;
    struct Case {
        const TCheckBox& box;
        const char* text;
        bool checked;
    } cases[] = {
        {.box = f.StartCheckBox, .text = "Start on run", .checked = false},
        {.box = f.MinimizeCheckBox, .text = "Minimize on run", .checked = false},
        {.box = f.HideCheckBox, .text = "Hide on minimize", .checked = false},
        {.box = f.TrayCheckBox, .text = "Show tray icon", .checked = true},
        {.box = f.ExitCheckBox, .text = "Confirm on exit", .checked = true},
        {.box = f.DeleteCheckBox, .text = "Confirm on delete", .checked = true},
        {.box = f.UpdateCheckBox, .text = "Update check", .checked = true},
        {.box = f.LogCheckBox, .text = "Write to file", .checked = false},
        {.box = f.HTTPSCheckBox, .text = "Log HTTPS", .checked = false},
        {.box = f.ErrorCheckBox, .text = "Log errors", .checked = false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.box.Text(), c.text);
        EXPECT_EQ(c.box.IsChecked(), c.checked) << c.text;
        EXPECT_TRUE(c.box.Enabled()) << c.text;
    }
    EXPECT_EQ(f.TimeEdit.Text(), "hh:nn:ss.zzz");

    // The domain list has 22 entries, with entry 1 chosen and shown as the text; the last two are
    // indices 20 and 21.
    EXPECT_EQ(f.DomainComboEdit.Items.Count(), 22);
    EXPECT_EQ(f.DomainComboEdit.ItemIndex(), 1);
    EXPECT_EQ(f.DomainComboEdit.Text(), "0.0.0.0");
    EXPECT_EQ(f.DomainComboEdit.Items[20], "2620:119:35::35");
    EXPECT_EQ(f.DomainComboEdit.Items[21], "2620:119:53::53");
    // Value 5, limits 0 to 1440 and a step of 5.
    EXPECT_EQ(f.DomainNumberBox.Value(), 5);
    EXPECT_EQ(f.DomainNumberBox.Min, 0);
    EXPECT_EQ(f.DomainNumberBox.Max, 1440);
    EXPECT_EQ(f.DomainNumberBox.Step, 5);
}

TEST(MainForm, SafeCopiesFollowTheirSources) {
    TMainForm f;
    // Before any change, Core already holds the form's defaults: LogToFile is false like the
    // unchecked LogCheckBox, and TimeFormat equals TimeEdit's text.
    EXPECT_FALSE(Core.LogToFile.Value());
    EXPECT_EQ(Core.TimeFormat.Value(), "hh:nn:ss.zzz");

    f.LogCheckBox.SetChecked(true);
    f.HTTPSCheckBox.SetChecked(true);
    f.ErrorCheckBox.SetChecked(true);
    // Type, not SetText: an edit's typed text reaches Core at once, with no commit step.
    f.TimeEdit.Type("hh:nn");
    EXPECT_TRUE(Core.LogToFile.Value());
    EXPECT_TRUE(Core.LogHTTPS.Value());
    EXPECT_TRUE(Core.LogErrors.Value());
    EXPECT_EQ(Core.TimeFormat.Value(), "hh:nn");
    f.HTTPSCheckBox.SetChecked(false);
    EXPECT_FALSE(Core.LogHTTPS.Value());

    // Shown means visible and on the monitor tab, whichever changes last.
    f.TabControl.SetTabIndex(TMainForm::MonitorTab);
    // The monitor tab alone is not enough while the form is hidden; MonitorShown turns true only
    // once SetVisible(true) makes both conditions hold.
    EXPECT_FALSE(Core.MonitorShown.Value());
    f.SetVisible(true);
    EXPECT_TRUE(Core.MonitorShown.Value());
    f.TabControl.SetTabIndex(TMainForm::AboutTab);
    EXPECT_FALSE(Core.MonitorShown.Value());
    f.TabControl.SetTabIndex(TMainForm::MonitorTab);
    f.SetVisible(false);
    EXPECT_FALSE(Core.MonitorShown.Value());
}

// The window made last fills the core's state; an older one leaves it alone, and a window
// takes its callbacks with it when it goes.
TEST(MainForm, LatestWindowFillsTheCoreStateUntilItGoes) {
    // older is built first, so f, built inside the block, is the newest form and the one Core's
    // state follows.
    auto older = std::make_unique<TMainForm>();
    {
        TMainForm f;
        f.DomainComboEdit.SetText("127.0.0.1");
        // DomainServer is a callback installed by f, and it reads f's combo text when called.
        ASSERT_TRUE(Core.DomainServer);
        EXPECT_EQ(Core.DomainServer(), "127.0.0.1");
        // AddLogLines writes to the newest form's memo only; older's memo stays empty.
        Core.AddLogLines({"one"});
        EXPECT_EQ(f.LogMemo.Lines(), std::deque<std::string>{"one"});
        EXPECT_TRUE(older->LogMemo.Lines().empty());
        EXPECT_FALSE(Core.StopService()) << "nothing fills the Start button yet";

        // The older form no longer writes to Core, so its check change leaves LogErrors false.
        older->ErrorCheckBox.SetChecked(true);
        EXPECT_FALSE(Core.LogErrors.Value());
        // Destroying the older form must leave f's callbacks in place.
        older.reset();
        ASSERT_TRUE(Core.AddLogLines) << "the older window took nothing with it";

        // Makes MonitorShown true, so the check after the block shows that f's destruction clears
        // it.
        f.SetVisible(true);
        f.TabControl.SetTabIndex(TMainForm::MonitorTab);
        ASSERT_TRUE(Core.MonitorShown.Value());
    }
    // Once f is gone, Core has no window pointer, both callbacks are empty and MonitorShown is
    // false.
    EXPECT_EQ(Core.Window.load(), nullptr);
    EXPECT_FALSE(Core.AddLogLines);
    EXPECT_FALSE(Core.DomainServer);
    EXPECT_FALSE(Core.MonitorShown.Value()) << "no window shows the monitor";
}

TEST(StringGrid, RowsCellsAndSelection) {
    // Two columns of width 10, so valid columns are 0 and 1. Cells and SetCells take the column
    // first, then the row.
    TStringGrid g("G", {{"A", "A", 10}, {"B", "B", 10}});
    int selections = 0;
    g.OnSelChanged.Connect([&] { ++selections; });

    g.SetRowCount(3);
    EXPECT_EQ(g.Cells(1, 2), "");
    g.SetCells(1, 2, "x");
    EXPECT_EQ(g.Cells(1, 2), "x");
    // Column 2 is past the two columns, and row 3 is past rows 0 to 2; both throw out_of_range.
    EXPECT_THROW(g.SetCells(2, 0, "y"), std::out_of_range);
    EXPECT_THROW(g.Cells(0, 3), std::out_of_range);

    // Counting selection events: 2 (1), 2 again (no change), 7 becomes -1 (2), 2 (3), shrinking to
    // two rows drops row 2 (4).
    g.SetSelected(2);
    g.SetSelected(2);
    EXPECT_EQ(selections, 1);
    g.SetSelected(7);  // beyond the rows: nothing selected
    EXPECT_EQ(g.Selected(), -1);
    g.SetSelected(2);
    g.SetRowCount(2);  // the selected row went away
    EXPECT_EQ(g.Selected(), -1);
    EXPECT_EQ(selections, 4);
    // Growing back to three rows gives a new row, not the old "x" cell.
    g.SetRowCount(3);
    EXPECT_EQ(g.Cells(1, 2), "") << "a row added again starts empty";
}

TEST(StringGrid, UpdateBracketGivesOneNotice) {
    TStringGrid g("G", {{"A", "A", 10}});
    int notices = 0;
    g.OnContentChange.Connect([&] { ++notices; });
    // Brackets nest: notices are held until the outermost EndUpdate, and then one notice covers
    // the whole batch.
    g.BeginUpdate();
    g.BeginUpdate();
    g.SetRowCount(100);
    for (int32_t r = 0; r < 100; ++r) g.SetCells(0, r, std::to_string(r));
    g.EndUpdate();
    EXPECT_EQ(notices, 0);
    g.EndUpdate();
    EXPECT_EQ(notices, 1);
    // Cell 5 already reads "5" from the loop, so setting it again changes nothing and sends no
    // notice.
    g.SetCells(0, 5, "5");  // unchanged: no notice
    g.SetCells(0, 5, "five");
    EXPECT_EQ(notices, 2);
}

TEST(Controls, NumberBoxClampsAndComboEditSelects) {
    TNumberBox n("N", 0, 1440, 5, 5);
    // Values are clamped to the limits: 2000 becomes 1440 and -3 becomes 0.
    n.SetValue(2000);
    EXPECT_EQ(n.Value(), 1440);
    n.SetValue(-3);
    EXPECT_EQ(n.Value(), 0);

    TComboEdit c("C", {"- Head -", "1.1.1.1", "2.2.2.2"}, 1);
    int changes = 0;
    c.OnChange.Connect([&] { ++changes; });
    // Changes: Choose(2) is the first. Typing alone sends none, and Commit of the new text is the
    // second.
    c.Choose(2);
    EXPECT_EQ(c.Text(), "2.2.2.2");
    c.Type("9.9.9.9");
    c.Commit();  // typed: no entry stays chosen
    EXPECT_EQ(c.ItemIndex(), -1);
    EXPECT_EQ(c.Text(), "9.9.9.9");
    EXPECT_EQ(changes, 2);
    // Clearing the list leaves no entry to select, so ItemIndex becomes -1.
    c.Items.Clear();
    EXPECT_EQ(c.ItemIndex(), -1);
}

// An entry is selected only while the text reads it, so choosing the entry that a set text
// replaced is a change. Typed text is nobody's until committed.
TEST(Controls, ComboEditSelectsOnlyWhatItsTextReads) {
    TComboEdit c("C", {"- Head -", "1.1.1.1", "2.2.2.2"}, 1);
    int changes = 0;
    c.OnChange.Connect([&] { ++changes; });
    // Setting text no entry reads is one change and clears the selection; choosing entry 1
    // afterwards is a second change.
    c.SetText("8.8.8.8");
    EXPECT_EQ(c.ItemIndex(), -1);
    c.Choose(1);
    EXPECT_EQ(c.Text(), "1.1.1.1");
    EXPECT_EQ(changes, 2);

    // Committing text equal to the chosen entry's keeps index 1 and sends no change.
    c.Type("1.1.1.1");
    c.Commit();  // unchanged: still the entry
    EXPECT_EQ(c.ItemIndex(), 1);
    // Typed text stays pending: Text() and ItemIndex() still show the last committed state until
    // Commit.
    c.Type("9.9");
    EXPECT_EQ(c.ItemIndex(), 1);
    EXPECT_EQ(c.Text(), "1.1.1.1");
    c.Type("9.9.9.9");
    EXPECT_EQ(changes, 2);
    c.Commit();
    c.Commit();
    EXPECT_EQ(c.ItemIndex(), -1);
    EXPECT_EQ(c.Text(), "9.9.9.9");
    EXPECT_EQ(changes, 3);

    c.Choose(2);
    c.Items.Assign({"- Head -", "1.1.1.1", "3.3.3.3"});
    EXPECT_EQ(c.ItemIndex(), -1) << "the entry no longer reads the text";
    EXPECT_EQ(c.Text(), "2.2.2.2");
}

// What the user typed into a box becomes its value only when committed: a whole number
// brought within the limits, anything else put back. The view is told to show the value
// anew at every commit, and a value the program sets ends the typing.
TEST(Controls, NumberBoxTakesTypedTextWhenCommitted) {
    // Every box runs from 1 to 65535 and starts at 8080. "09080" parses as 9080. "0" and "-5"
    // clamp up to 1. Eleven-digit values clamp to a limit although they exceed int32. Empty text,
    // a trailing letter, a leading plus or a leading blank are rejected, and 8080 stays.
    const struct {
        const char* typed;
        int32_t value;
    } cases[] = {
        {"98080", 65535}, {"9080", 9080},         {"09080", 9080},     {"0", 1},
        {"-5", 1},        {"99999999999", 65535}, {"-99999999999", 1}, {"", 8080},
        {"80a", 8080},    {"+80", 8080},          {" 80", 8080},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        TNumberBox n("Port", 1, 65535, 1, 8080);
        int shown = 0;
        n.OnStateChange.Connect([&] { ++shown; });
        n.Type(c.typed);
        EXPECT_EQ(n.Value(), 8080) << "not before the commit";
        n.Commit();
        EXPECT_EQ(n.Value(), c.value);
        EXPECT_FALSE(n.Typed());
        // Each commit after typing tells the view at least once to show the value anew, even when
        // the typed text is rejected.
        EXPECT_GE(shown, 1);
    }
    TNumberBox n("Port", 1, 65535, 1, 8080);
    int shown = 0;
    n.OnStateChange.Connect([&] { ++shown; });
    // With nothing typed, Commit does nothing and sends no state notice.
    n.Commit();
    EXPECT_EQ(shown, 0) << "nothing typed, nothing to show";
    n.Type("12");
    // Setting the value discards the pending "12" and sends one notice, even though the value
    // stays 8080. The later commit therefore leaves 8080.
    n.SetValue(8080);
    EXPECT_FALSE(n.Typed());
    EXPECT_EQ(shown, 1);
    n.Commit();
    EXPECT_EQ(n.Value(), 8080);
}

// Clicks on a disabled button reach no handler, so only the first click counts.
TEST(Controls, DisabledButtonIgnoresClicks) {
    TButton b("B", "Go");
    int clicks = 0;
    b.OnClick.Connect([&] { ++clicks; });
    b.Click();
    b.SetEnabled(false);
    b.Click();
    EXPECT_EQ(clicks, 1);
}

TEST(Controls, ComboBoxFiresOnEveryChangeOfTheChoice) {
    TComboBox c("C", {"TCP", "UDP", "Both"}, 0);
    int changes = 0;
    c.OnChange.Connect([&] { ++changes; });
    // Changes: index 0 is already chosen (none), Choose(1) (1), out-of-range 7 gives -1 and empty
    // text (2).
    c.SetItemIndex(0);  // no change, no event
    c.Choose(1);
    c.SetItemIndex(7);  // out of range: nothing chosen
    EXPECT_EQ(c.ItemIndex(), -1);
    EXPECT_EQ(c.Text(), "");
    EXPECT_EQ(changes, 2);
    c.SetItemIndex(2);
    // Index 2 is gone from the one-entry list, so nothing is chosen.
    c.Items.Assign({"A"});  // the chosen entry went away
    EXPECT_EQ(c.ItemIndex(), -1);
}

TEST(Controls, EditLimitsTypingToMaxLengthCharacters) {
    TEdit e("E", "");
    // MaxLength counts characters, not bytes: of the four two-byte characters only three (six
    // bytes) are kept.
    e.MaxLength = 3;
    e.Type("abcdef");
    EXPECT_EQ(e.Text(), "abc");
    e.Type("\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F");  // four two-byte characters
    EXPECT_EQ(e.Text(), "\xC3\xA4\xC3\xB6\xC3\xBC");
    e.SetText("longer than three");  // the program's own text is kept whole
    EXPECT_EQ(e.Text(), "longer than three");
    // Typing may shorten a text longer than the limit, but it never makes the result longer than
    // the text already there.
    e.Type("longer than thre");  // a deletion in a stored longer text keeps the rest
    EXPECT_EQ(e.Text(), "longer than thre");
    e.Type("longer than three!");  // but typing adds nothing past its length
    EXPECT_EQ(e.Text(), "longer than thre");
}

TEST(MainForm, BorderIconsChangeIsAWindowChange) {
    TMainForm f;
    int changes = 0;
    f.OnWindowChange.Connect([&] { ++changes; });
    // Border icons start on; the second identical set sends no change, so one notice is counted.
    EXPECT_TRUE(f.BorderIcons());
    f.SetBorderIcons(false);
    f.SetBorderIcons(false);
    EXPECT_FALSE(f.BorderIcons());
    EXPECT_EQ(changes, 1);
}

// Batches of numbered lines ("0", "1", ...) with clears in between; the memo keeps the newest
// MaxLines of them in order and numbers every line ever added.
TEST(Controls, MemoKeepsItsNewestLinesInOrder) {
    constexpr size_t kCap = 5;
    constexpr int kClear = -1;
    struct Case {
        const char* name;
        std::vector<int> batches;  // line counts, or kClear
        int firstKept, endNumber;  // the lines kept are firstKept .. endNumber - 1
    } cases[] = {
        {"below the cap", {2, 1}, 0, 3},
        {"at the cap", {3, 2}, 0, 5},
        {"one past it", {3, 3}, 1, 6},
        {"far past it", {4, 4, 9, 2}, 14, 19},
        {"a batch longer than the cap", {12}, 7, 12},
        {"a clear in between", {7, kClear, 3}, 7, 10},
        {"cleared last", {3, kClear}, 3, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TMemo memo("LogMemo", kCap);
        std::vector<uint64_t> reported;
        // Each batch reports the number of its first line, even when the cap drops that line at
        // once (a batch of 12 reports 0 but keeps from 7).
        memo.OnLinesAdded.Connect([&](uint64_t first) { reported.push_back(first); });
        int next = 0;
        std::vector<uint64_t> expected;
        for (int batch : c.batches) {
            if (batch == kClear) {
                memo.Clear();
                continue;
            }
            expected.push_back(static_cast<uint64_t>(next));
            Strings lines;
            for (int i = 0; i < batch; ++i) lines.push_back(std::to_string(next++));
            memo.AddLines(std::move(lines));
        }
        Strings kept;
        for (int i = c.firstKept; i < c.endNumber; ++i) kept.push_back(std::to_string(i));
        EXPECT_EQ(Strings(memo.Lines().begin(), memo.Lines().end()), kept);
        EXPECT_EQ(memo.First(), static_cast<uint64_t>(c.firstKept));
        EXPECT_EQ(memo.End(), static_cast<uint64_t>(c.endNumber));
        EXPECT_EQ(reported, expected);
    }
    // The main form's log memo keeps at most 100000 lines.
    EXPECT_EQ(TMainForm().LogMemo.MaxLines, 100000u);
}
