/*
 * Drives the main form's grid commands (Edit, Delete, Drop and cell clicks) for the four kinds of
 * items and checks their guards, their effects on the core lists, the monitor grid and the
 * settings, and the two row-removal helpers. kinds() gathers each kind's grid and buttons so one
 * loop checks the rules they share; only proxies and mappers have a Drop button, so the other two
 * carry a null pointer. The last test builds its own TMainForm without the fixture to call
 * RemoveSelectedGridRow and RemoveNamedGridRow directly.
 */
#include <gtest/gtest.h>

#include "access/AccessRestriction.h"
#include "mapper/PortMapper.h"
#include "proxy/ProxyServer.h"
#include "ui/UiFixture.h"

namespace {

using Strings = std::vector<std::string>;

}  // namespace

class GridCommandsTest : public UiFixture {
protected:
    // word is the kind as the error messages name it; drop is null for kinds without a Drop
    // button.
    struct Kind {
        const char* word;
        TStringGrid& grid;
        TButton &edit, &del;
        TButton* drop;
    };
    // The entries hold references into the fixture's form, so the result must not outlive it.
    std::vector<Kind> kinds() {
        TMainForm& f = *form;
        return {{"proxy server", f.ProxyStringGrid, f.EditProxyButton, f.DeleteProxyButton,
                 &f.DropProxyButton},
                {"port mapper", f.MapperStringGrid, f.EditMapperButton, f.DeleteMapperButton,
                 &f.DropMapperButton},
                {"domain resolver", f.DomainStringGrid, f.EditDomainButton, f.DeleteDomainButton,
                 nullptr},
                {"access restriction", f.AccessStringGrid, f.EditAccessButton, f.DeleteAccessButton,
                 nullptr}};
    }
    // A row that names no item, as no command can leave one; the buttons follow it.
    static void ghostRow(TStringGrid& grid) {
        // A single row whose name matches no stored item; selecting it enables the buttons, so
        // each command gets past the selection check and fails on the lookup.
        grid.SetRowCount(1);
        grid.SetCells(0, 0, "Ghost");
        grid.SetSelected(0);
    }
};

TEST_F(GridCommandsTest, CommandsNeedASelectedRowNamingAnItem) {
    form->MonitorTimer.SetEnabled(true);  // so that Drop is enabled with a selection
    for (Kind& k : kinds()) {
        SCOPED_TRACE(k.word);
        // The buttons are disabled without a selection; a command reached anyway reports.
        EXPECT_FALSE(k.edit.Enabled());
        // Enables the button by force so its handler runs and has to check the selection itself.
        for (TButton* b : {&k.edit, &k.del, k.drop}) {
            if (!b) continue;
            b->SetEnabled(true);
            b->Click();
            EXPECT_EQ(takeErrors(),
                      Strings{std::string("This action requires selected ") + k.word});
        }
        ghostRow(k.grid);
        EXPECT_TRUE(k.edit.Enabled() && k.del.Enabled());
        if (k.drop) {
            EXPECT_TRUE(k.drop->Enabled());
        }
        for (TButton* b : {&k.edit, &k.del, k.drop}) {
            if (!b) continue;
            b->Click();
            EXPECT_EQ(takeErrors(),
                      Strings{std::string("Requested ") + k.word + " not found: Ghost"});
        }
        // A double click on the ghost row's cell tries Edit and reports exactly one error.
        k.grid.CellDblClick(1, 0);
        EXPECT_EQ(takeErrors().size(), 1u);
    }
    // One question per kind: Delete asks only once a row is selected, and asks before finding the
    // name missing.
    EXPECT_EQ(questions,
              (Strings{"Really delete?", "Really delete?", "Really delete?", "Really delete?"}));
    EXPECT_FALSE(settingsWritten());
    for (ItemDialog* d : std::initializer_list<ItemDialog*>{&dialogs->Proxy, &dialogs->Mapper,
                                                            &dialogs->Domain, &dialogs->Access})
        EXPECT_FALSE(d->Visible());
}

TEST_F(GridCommandsTest, DeleteAsksThenRemovesTheItemItsRowsAndSaves) {
    newProxy("P1", "1081");
    newMapper("M1", "9000");
    newProxy("P2", "1082");
    newProxy("P3", "1083");
    // FNameTot counts proxies and mappers together: three proxies and one mapper make 4, and the
    // monitor grid lists the same names in column 1.
    ASSERT_EQ(form->FNameTot, 4);
    form->ProxyStringGrid.SetSelected(0);

    // Declining the question leaves the item, its rows and the settings untouched.
    answer = false;
    form->DeleteProxyButton.Click();
    EXPECT_EQ(FProxyList.Count(), 3);
    EXPECT_FALSE(settingsWritten());

    answer = true;
    form->DeleteProxyButton.Click();  // the first row: the others move up
    EXPECT_EQ(questions.size(), 2u);
    EXPECT_EQ(FProxyList.Count(), 2);
    EXPECT_EQ(GetProxyServer("P1"), -1);
    EXPECT_EQ(column(form->ProxyStringGrid, 0), (Strings{"P2", "P3"}));
    EXPECT_EQ(row(form->ProxyStringGrid, 1), (Strings{"P3", "127.0.0.1", "1083", "SOCKS5", "Y"}));
    EXPECT_EQ(column(form->MonitorStringGrid, 1), (Strings{"M1", "P2", "P3"}));
    EXPECT_EQ(form->FNameTot, 3);
    EXPECT_TRUE(settingsWritten());
    EXPECT_TRUE(form->EditProxyButton.Enabled());  // the row below is selected now

    // With the check box off, Delete removes without asking, so the question count stays at 2.
    form->DeleteCheckBox.SetChecked(false);
    form->ProxyStringGrid.SetSelected(1);
    form->DeleteProxyButton.Click();  // the last row, without a question
    EXPECT_EQ(questions.size(), 2u);
    EXPECT_EQ(column(form->ProxyStringGrid, 0), (Strings{"P2"}));
    EXPECT_EQ(column(form->MonitorStringGrid, 1), (Strings{"M1", "P2"}));
    // Deleting the last row leaves no selection, which disables the row buttons.
    EXPECT_EQ(form->ProxyStringGrid.Selected(), -1);
    EXPECT_FALSE(form->EditProxyButton.Enabled());
    EXPECT_FALSE(form->DeleteProxyButton.Enabled());

    // Resolvers and rules have no monitor row; deleting a resolver leaves what names it.
    newDomain("d.example");
    newMapper("M2", "9001", "d.example");
    newAccess("A1");
    newAccess("A2", "1090");
    form->DeleteDomainButton.Click();
    form->AccessStringGrid.SetSelected(0);
    form->DeleteAccessButton.Click();
    EXPECT_EQ(FDomainList.Count(), 0);
    // FMapperList[1] is M2, which still names the deleted resolver.
    EXPECT_EQ(FMapperList[1]->Domain.Value(), "d.example");
    EXPECT_EQ(column(form->AccessStringGrid, 0), (Strings{"A2"}));
    EXPECT_EQ(FAccessList.Count(), 1);
    // Resolvers and rules are not counted, so deleting them leaves FNameTot at 3.
    EXPECT_EQ(form->FNameTot, 3);
    EXPECT_EQ(takeErrors(), Strings{});
}

TEST_F(GridCommandsTest, ClicksInCheckColumnsToggleAndOthersOnlySelect) {
    newAccess("A1");
    newAccess("A2", "1090");
    TStringGrid& g = form->AccessStringGrid;
    // A click in a column that is not a flag selects the row and changes nothing.
    g.CellClick(0, 0);  // the name
    EXPECT_EQ(g.Selected(), 0);
    EXPECT_FALSE(settingsWritten());
    EXPECT_TRUE(FAccessList[0]->IsAllow.Value());

    g.CellClick(5, 0);  // Allow
    EXPECT_EQ(row(g, 0)[5], "N");
    EXPECT_FALSE(FAccessList[0]->IsAllow.Value());
    EXPECT_TRUE(settingsWritten());
    // The toggle applies to the clicked row only; row 0 keeps its Enable flag.
    g.CellClick(6, 1);  // Enable of the other row, which the click selects first
    EXPECT_EQ(g.Selected(), 1);
    EXPECT_FALSE(FAccessList[1]->IsEnable.Value());
    EXPECT_TRUE(FAccessList[0]->IsEnable.Value());
    EXPECT_TRUE(settingsWritten());

    struct Case {
        TStringGrid& grid;
        int32_t check, other;
    } cases[] = {{form->ProxyStringGrid, 4, 3},
                 {form->MapperStringGrid, 4, 1},
                 {form->DomainStringGrid, 3, 2}};
    newProxy("P", "1081");
    newMapper("M", "9000");
    newDomain("d.example");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.grid.Name);
        c.grid.CellClick(c.other, 0);
        EXPECT_EQ(row(c.grid, 0)[static_cast<size_t>(c.check)], "Y");
        c.grid.CellClick(c.check, 0);
        EXPECT_EQ(row(c.grid, 0)[static_cast<size_t>(c.check)], "N");
        EXPECT_TRUE(settingsWritten());
    }
    // The loop toggled the proxy's Enable flag off through its grid.
    EXPECT_FALSE(FProxyList[0]->IsEnable.Value());
    EXPECT_EQ(takeErrors(), Strings{});
}

TEST_F(GridCommandsTest, DropFollowsTheRunningStateAndDropsTheClients) {
    const uint16_t port = fixtures::UnusedPort();
    newProxy("P", std::to_string(port));
    // The new proxy's row is selected, so Edit is enabled while Drop waits on the monitor timer.
    ASSERT_EQ(form->ProxyStringGrid.Selected(), 0);
    EXPECT_TRUE(form->EditProxyButton.Enabled());
    EXPECT_FALSE(form->DropProxyButton.Enabled());

    form->MonitorTimer.SetEnabled(true);  // as Start leaves it
    EXPECT_TRUE(form->DropProxyButton.Enabled());
    TProxyServer& proxy = *FProxyList[0];
    // Starts the proxy directly, so the client below has a listener on the port.
    ASSERT_TRUE(proxy.DoStart());
    fixtures::Socket client = fixtures::Socket::Connect(port);
    ASSERT_TRUE(fixtures::WaitFor([&] { return proxy.OnNow.Value() == 1; }));
    form->DropProxyButton.Click();
    EXPECT_TRUE(
        fixtures::WaitFor([&] { return proxy.OnNow.Value() == 0 && proxy.DropTot.Value() == 1; }));
    EXPECT_EQ(client.Receive(1), "");  // closed by the proxy
    EXPECT_TRUE(proxy.Running.Value());

    // Deleting the running item stops it; its monitor row goes with it.
    fixtures::Socket second = fixtures::Socket::Connect(port);
    ASSERT_TRUE(fixtures::WaitFor([&] { return proxy.OnNow.Value() == 1; }));
    form->DeleteProxyButton.Click();
    EXPECT_EQ(FProxyList.Count(), 0);
    EXPECT_EQ(form->MonitorStringGrid.RowCount(), 0);
    EXPECT_EQ(form->FNameTot, 0);
    // Once the item is deleted, nothing accepts connections on its port any more.
    EXPECT_FALSE(fixtures::ConnectPendingTo(port));

    newMapper("M", "9000");
    // With the timer off, Drop is disabled even though a mapper row is selected.
    form->MonitorTimer.SetEnabled(false);  // as Stop leaves it
    EXPECT_TRUE(form->EditMapperButton.Enabled());
    EXPECT_FALSE(form->DropMapperButton.Enabled());
    EXPECT_EQ(takeErrors(), Strings{});
}

TEST(GridRows, RemoveSelectedAndNamedRows) {
    TMainForm f;
    // Writes each name into nameColumn and a tag c0, c1, … into the last column, so a moved row
    // still shows which row it started as.
    auto fill = [](TStringGrid& g, Strings names, int32_t nameColumn) {
        g.SetRowCount(static_cast<int32_t>(names.size()));
        for (int32_t r = 0; r < g.RowCount(); ++r) {
            g.SetCells(nameColumn, r, names[static_cast<size_t>(r)]);
            g.SetCells(g.ColumnCount() - 1, r, "c" + std::to_string(r));
        }
    };
    auto names = [](const TStringGrid& g, int32_t col) {
        Strings out;
        for (int32_t r = 0; r < g.RowCount(); ++r)
            out.push_back(g.Cells(col, r) + "/" + g.Cells(g.ColumnCount() - 1, r));
        return out;
    };
    int notices = 0;
    f.ProxyStringGrid.OnContentChange.Connect([&] { ++notices; });
    fill(f.ProxyStringGrid, {"a", "b", "c"}, 0);
    // Resets the count after the fill, so only the removal's notices are counted.
    notices = 0;
    // Removes row 0; the rows below move up whole, tags included.
    RemoveSelectedGridRow(f.ProxyStringGrid, 0);
    EXPECT_EQ(names(f.ProxyStringGrid, 0), (Strings{"b/c1", "c/c2"}));
    EXPECT_EQ(notices, 1);  // one repaint for the whole move
    RemoveSelectedGridRow(f.ProxyStringGrid, 1);
    // An index past the last row removes nothing.
    RemoveSelectedGridRow(f.ProxyStringGrid, 5);
    EXPECT_EQ(names(f.ProxyStringGrid, 0), (Strings{"b/c1"}));

    // The monitor grid is searched by its column 1, case counting, first match only.
    fill(f.MonitorStringGrid, {"X", "x", "x"}, 1);
    // Only the first exact match goes: row 1's "x" is removed, "X" stays, and the later "x" keeps
    // its tag c2.
    RemoveNamedGridRow(f.MonitorStringGrid, "x");
    EXPECT_EQ(names(f.MonitorStringGrid, 1), (Strings{"X/c0", "x/c2"}));
    RemoveNamedGridRow(f.MonitorStringGrid, "none");
    EXPECT_EQ(f.MonitorStringGrid.RowCount(), 2);
}
